"""The phone's photo library (Photos.sqlite, optionally with pending
write-ahead-log frames) inside a backup, its photo files, and what a correct
gallery reader must find."""

from __future__ import annotations

import datetime as dt
import math
import random
import sqlite3
import tempfile
import uuid
from pathlib import Path

from . import media
from .messages import APPLE_EPOCH

DOMAIN = "CameraRollDomain"
DB_REL = "Media/PhotoData/Photos.sqlite"
ENT_ASSET, ENT_ALBUM, ENT_MEMORY = 3, 28, 41

SCHEMA = f"""
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZUUID VARCHAR,
    ZDATECREATED TIMESTAMP, ZFILENAME VARCHAR, ZDIRECTORY VARCHAR, ZTRASHEDSTATE INTEGER, ZHIDDEN INTEGER,
    ZKIND INTEGER, ZKINDSUBTYPE INTEGER, ZFAVORITE INTEGER, ZLATITUDE FLOAT, ZLONGITUDE FLOAT,
    ZAVALANCHEUUID VARCHAR);
CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND INTEGER,
    ZTITLE VARCHAR, ZUUID VARCHAR, ZTRASHEDSTATE INTEGER);
CREATE TABLE Z_{ENT_ALBUM}ASSETS (Z_{ENT_ALBUM}ALBUMS INTEGER, Z_{ENT_ASSET}ASSETS INTEGER,
    Z_FOK_{ENT_ASSET}ASSETS INTEGER, PRIMARY KEY (Z_{ENT_ALBUM}ALBUMS, Z_{ENT_ASSET}ASSETS));
CREATE TABLE ZMEMORY (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTITLE VARCHAR, ZUUID VARCHAR);
CREATE TABLE Z_{ENT_ASSET}MEMORIESBEINGCURATEDASSETS (Z_{ENT_ASSET}CURATEDASSETS INTEGER,
    Z_{ENT_MEMORY}MEMORIESBEINGCURATEDASSETS INTEGER,
    PRIMARY KEY (Z_{ENT_ASSET}CURATEDASSETS, Z_{ENT_MEMORY}MEMORIESBEINGCURATEDASSETS));
CREATE INDEX ZASSET_ZDATECREATED ON ZASSET (ZDATECREATED);
"""


def taken_at_text(value) -> str:
    zero = "1970-01-01T00:00:00.000"
    if value is None or not math.isfinite(value) or value <= 0:
        return zero
    u = value + APPLE_EPOCH
    whole = math.trunc(u)
    ms = math.floor((u - whole) * 1000 + 0.5)
    ms = min(max(ms, 0), 999)
    try:
        t = dt.datetime.fromtimestamp(whole, dt.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return zero
    return t.strftime("%Y-%m-%dT%H:%M:%S") + f".{ms:03d}"


def add_to_backup(b, wal: str = "frames") -> dict:
    """wal: "frames" (recent rows only in the write-ahead log), "empty" (a
    zero-byte log is listed) or "none"."""
    rng = random.Random(f"qm-fixture-photos:{b.seed}")
    count = max(10, min(5000, b.n // 10))
    assets = []
    t = 600_000_000.0 + (b.seed % 1000) * 3600
    for i in range(1, count + 1):
        t += 3600.25 if i % 2 else 1800.5
        ext = ("HEIC", "JPG", "PNG")[i % 3]
        a = {"pk": i, "uuid": str(uuid.UUID(int=rng.getrandbits(128))).upper(), "date": t,
             "filename": f"IMG_{i:04d}.{ext}", "directory": f"DCIM/{100 + i // 1000}APPLE", "trashed": 0,
             "hidden": 0, "kind": 0, "lat": -180.0, "lon": -180.0, "placement": "media", "odd": ""}
        if i % 4 == 0:
            a["lat"], a["lon"] = round(rng.uniform(-60, 60), 6), round(rng.uniform(-170, 170), 6)
        if i % 9 == 0:
            a["kind"], a["filename"] = 1, f"IMG_{i:04d}.MOV"
        if i % 10 == 0:
            a["placement"] = "icloud"       # kept only in the cloud: not in the backup
        assets.append(a)
    if b.odd:
        extra = [
            dict(date=None, odd="NULL ZDATECREATED"), dict(date=-5.0, odd="date before 2001"),
            dict(trashed=1, odd="trashed"), dict(hidden=1, odd="hidden"),
            dict(placement="bare", odd="file stored without the Media/ prefix"),
            dict(directory=None, placement="none", odd="NULL ZDIRECTORY"),
            dict(uuid=None, odd="NULL ZUUID"), dict(filename=None, odd="NULL ZFILENAME"),
            dict(lat=12.5, lon=-180.0, odd="latitude only"),
        ]
        for k, over in enumerate(extra):
            i = count + k + 1
            a = {"pk": i, "uuid": str(uuid.UUID(int=rng.getrandbits(128))).upper(), "date": t + 100.5 + k,
                 "filename": f"ODD_{i:04d}.JPG", "directory": "DCIM/100APPLE", "trashed": 0, "hidden": 0,
                 "kind": 0, "lat": -180.0, "lon": -180.0, "placement": "media", "odd": ""}
            a.update(over)
            assets.append(a)
    in_wal_from = len(assets) - len(assets) // 3 if wal == "frames" else len(assets) + 1

    def row(a):
        return (a["pk"], ENT_ASSET, 1, a["uuid"], a["date"], a["filename"], a["directory"], a["trashed"],
                a["hidden"], a["kind"], 0, 0, a["lat"], a["lon"], None)

    with tempfile.TemporaryDirectory(prefix="qm_fixture_photos_", dir=b.root) as tmp:
        db = Path(tmp) / "Photos.sqlite"
        con = sqlite3.connect(db, isolation_level=None)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("PRAGMA wal_autocheckpoint=0")
        con.executescript(SCHEMA)
        con.execute("BEGIN")
        con.executemany("INSERT INTO Z_PRIMARYKEY VALUES (?,?,0,0)",
                        [(ENT_ASSET, "Asset"), (ENT_ALBUM, "GenericAlbum"), (ENT_MEMORY, "Memory")])
        con.executemany("INSERT INTO ZASSET VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        [row(a) for a in assets if a["pk"] < in_wal_from])
        con.execute("INSERT INTO ZGENERICALBUM VALUES (1, ?, 1, 2, 'Holidays', 'ALBUM-1', 0)", (ENT_ALBUM,))
        con.executemany(f"INSERT INTO Z_{ENT_ALBUM}ASSETS VALUES (1, ?, ?)",
                        [(a["pk"], n) for n, a in enumerate(assets[:5])])
        con.execute("INSERT INTO ZMEMORY VALUES (1, ?, 1, 'A year ago', 'MEMORY-1')", (ENT_MEMORY,))
        con.executemany(f"INSERT INTO Z_{ENT_ASSET}MEMORIESBEINGCURATEDASSETS VALUES (?, 1)",
                        [(a["pk"],) for a in assets[:3]])
        con.execute("COMMIT")
        con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        if wal == "frames":
            con.execute("BEGIN")
            con.executemany("INSERT INTO ZASSET VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                            [row(a) for a in assets if a["pk"] >= in_wal_from])
            con.execute("COMMIT")
        # Copy while the connection is open: closing would fold the log back
        # into the main file.
        main_bytes = db.read_bytes()
        wal_path = Path(str(db) + "-wal")
        wal_bytes = wal_path.read_bytes() if wal_path.exists() else b""
        con.close()
    db_fid = b.bw.add_file(DOMAIN, DB_REL, main_bytes)
    wal_fid = None
    if wal in ("frames", "empty"):
        wal_fid = b.bw.add_file(DOMAIN, DB_REL + "-wal", wal_bytes if wal == "frames" else b"")

    resolved = {}
    for a in assets:
        if not a["filename"] or a["placement"] in ("icloud", "none"):
            continue
        data, _ = media.media_bytes(a["filename"].rsplit(".", 1)[-1].lower(), a["pk"] % 4)
        if data is None:
            continue
        rel = (f"Media/{a['directory']}/{a['filename']}" if a["placement"] == "media"
               else f"{a['directory']}/{a['filename']}")
        b.bw.add_file(DOMAIN, rel, data)
        resolved[a["pk"]] = rel

    def expected_assets(visible):
        rows = [a for a in assets if a["pk"] in visible and a["trashed"] == 0 and a["hidden"] == 0 and a["kind"] == 0]
        rows.sort(key=lambda a: (a["date"] is not None, a["date"] or 0, a["pk"]))
        out = []
        for a in rows:
            if a["uuid"] is None or a["filename"] is None:
                continue
            out.append({"asset_id": a["uuid"], "taken_at": taken_at_text(a["date"]), "filename": a["filename"],
                        "directory": a["directory"] or "",
                        "latitude": None if abs(a["lat"] + 180) <= 2.220446049250313e-16 else a["lat"],
                        "longitude": None if abs(a["lon"] + 180) <= 2.220446049250313e-16 else a["lon"],
                        "resolved_relative_path": resolved.get(a["pk"]), "odd": a["odd"]})
        return out

    all_pks = {a["pk"] for a in assets}
    main_pks = {a["pk"] for a in assets if a["pk"] < in_wal_from}
    return {
        "domain": DOMAIN, "relative_path": DB_REL, "file_id": db_fid, "wal": wal, "wal_file_id": wal_fid,
        "snapshot_route": wal == "frames",
        "rows_in_main_file": len(main_pks), "rows_with_wal": len(all_pks),
        "entities": {"Asset": ENT_ASSET, "GenericAlbum": ENT_ALBUM, "Memory": ENT_MEMORY},
        "album_join": {"table": f"Z_{ENT_ALBUM}ASSETS", "collection_col": f"Z_{ENT_ALBUM}ALBUMS",
                       "asset_col": f"Z_{ENT_ASSET}ASSETS"},
        "memory_join": {"table": f"Z_{ENT_ASSET}MEMORIESBEINGCURATEDASSETS",
                        "collection_col": f"Z_{ENT_MEMORY}MEMORIESBEINGCURATEDASSETS",
                        "asset_col": f"Z_{ENT_ASSET}CURATEDASSETS"},
        # What the gallery reader returns: with pending frames the log is applied.
        "assets": expected_assets(all_pks if wal == "frames" else main_pks),
        # What a reader that ignored the log would see (the main file alone).
        "assets_main_file_only": len(expected_assets(main_pks)),
    }
