"""SQLite files whose newest rows sit only in the write-ahead log, as a phone
leaves them in a backup."""

from __future__ import annotations

import sqlite3
from pathlib import Path

SUFFIXES = ("", "-wal", "-shm")


def start_log(con: sqlite3.Connection):
    """Switches an autocommit connection (no open transaction) to a log that is
    never folded back while it stays open."""
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA wal_autocheckpoint=0")


def close_keeping_log(con: sqlite3.Connection, path: Path):
    """Closes `con` on the database at `path` and returns the bytes of the main
    file, the log and the shared-memory file as they were just before: closing
    folds the log into the main file, so they are read while it is open."""
    files = tuple(Path(str(path) + s).read_bytes() if Path(str(path) + s).exists() else b"" for s in SUFFIXES)
    con.close()
    return files
