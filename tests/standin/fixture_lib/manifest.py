"""The backup container: Manifest.db, the hashed file layout and the three
property lists at the backup root."""

from __future__ import annotations

import datetime as dt
import hashlib
import os
import plistlib
import sqlite3
from pathlib import Path

SERIAL = "F2LFIXTURE00"
FLAG_FILE = 1
FLAG_DIRECTORY = 2


def file_id(domain: str, relative_path: str) -> str:
    return hashlib.sha1(f"{domain}-{relative_path}".encode("utf-8")).hexdigest()


def blob_path(root: Path, fid: str) -> Path:
    return root / fid[:2] / fid


class BackupWriter:
    """Collects Files rows while the fixture writes blobs; `finish` writes
    Manifest.db in one transaction."""

    def __init__(self, root: Path, mtime: int):
        self.root = root
        self.mtime = mtime
        self.rows = []          # (fileID, domain, relativePath, flags, file)
        self.dirs_seen = set()
        root.mkdir(parents=True, exist_ok=True)

    def _mbfile(self, relative_path: str, size: int, flags: int) -> bytes:
        # The real column holds an archived MBFile; a keyed archive of the
        # same fields keeps the column a valid binary property list.
        return plistlib.dumps({
            "$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": plistlib.UID(1)},
            "$objects": ["$null", {
                "$class": plistlib.UID(3), "RelativePath": plistlib.UID(2), "Size": size,
                "Mode": 0o100644 if flags == FLAG_FILE else 0o40755, "Flags": 0,
                "LastModified": self.mtime, "Birth": self.mtime, "ProtectionClass": 3,
                "InodeNumber": len(self.rows) + 1000, "UserID": 501, "GroupID": 501,
            }, relative_path, {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}],
        }, fmt=plistlib.FMT_BINARY, sort_keys=True)

    def add_dirs(self, domain: str, relative_path: str):
        parts = relative_path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if (domain, d) not in self.dirs_seen:
                self.dirs_seen.add((domain, d))
                self.rows.append((file_id(domain, d), domain, d, FLAG_DIRECTORY, self._mbfile(d, 0, FLAG_DIRECTORY)))

    def add_file(self, domain: str, relative_path: str, data, write_blob: bool = True) -> str:
        """Lists the file and, unless told not to, stores its blob. Returns the fileID."""
        fid = file_id(domain, relative_path)
        self.add_dirs(domain, relative_path)
        size = len(data) if data is not None else 0
        self.rows.append((fid, domain, relative_path, FLAG_FILE, self._mbfile(relative_path, size, FLAG_FILE)))
        if write_blob and data is not None:
            p = blob_path(self.root, fid)
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
        return fid

    def add_existing(self, domain: str, relative_path: str, src: Path) -> str:
        """Lists a file already built elsewhere (a database) and moves it into place."""
        fid = file_id(domain, relative_path)
        self.add_dirs(domain, relative_path)
        size = src.stat().st_size
        self.rows.append((fid, domain, relative_path, FLAG_FILE, self._mbfile(relative_path, size, FLAG_FILE)))
        p = blob_path(self.root, fid)
        p.parent.mkdir(parents=True, exist_ok=True)
        os.replace(src, p)
        return fid

    def add_raw_row(self, fid, domain, relative_path, flags):
        """An arbitrary row, for the malformed-manifest cases (NULL fileID...)."""
        self.rows.append((fid, domain, relative_path, flags, None))

    def finish(self) -> Path:
        path = self.root / "Manifest.db"
        if path.exists():
            path.unlink()
        con = sqlite3.connect(path)
        con.execute("PRAGMA synchronous=OFF")
        # fileID is a plain TEXT primary key, so SQLite accepts the NULL ids
        # that a damaged manifest can hold.
        con.executescript("""
            CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);
            CREATE INDEX FilesDomainIdx ON Files(domain);
            CREATE INDEX FilesRelativePathIdx ON Files(relativePath);
            CREATE INDEX FilesFlagsIdx ON Files(flags);
            CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);
        """)
        with con:
            con.executemany("INSERT OR REPLACE INTO Files VALUES (?,?,?,?,?)", self.rows)
            con.execute("INSERT INTO Properties VALUES ('salt', ?)", (b"\0" * 20,))
        con.close()
        os.utime(path, (self.mtime, self.mtime))
        return path


def rfc3339(ts: int) -> str:
    return dt.datetime.fromtimestamp(ts, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def write_root_plists(root: Path, udid: str, device_name: str, taken_at: int, product_version: str = "17.5.1"):
    when = dt.datetime.fromtimestamp(taken_at, dt.timezone.utc).replace(tzinfo=None)
    info = {
        "Build Version": "21F90", "Device Name": device_name, "Display Name": device_name,
        "GUID": udid[:32].upper(), "Last Backup Date": when, "Product Name": "iPhone",
        "Product Type": "iPhone15,2", "Product Version": product_version, "Serial Number": SERIAL,
        "Target Identifier": udid, "Target Type": "Device", "Unique Identifier": udid.upper(),
        "iTunes Version": "12.13",
    }
    # Info.plist is an XML property list in real backups; Status and Manifest are binary.
    (root / "Info.plist").write_bytes(plistlib.dumps(info, fmt=plistlib.FMT_XML, sort_keys=True))
    status = {"BackupState": "new", "Date": when, "IsFullBackup": False, "SnapshotState": "finished",
              "UUID": udid[:8].upper() + "-0000-4000-8000-000000000000", "Version": "3.3"}
    (root / "Status.plist").write_bytes(plistlib.dumps(status, fmt=plistlib.FMT_BINARY, sort_keys=True))
    manifest = {"Applications": {}, "BackupKeyBag": b"", "Date": when, "IsEncrypted": False,
                "Lockdown": {"DeviceName": device_name, "ProductType": "iPhone15,2",
                             "ProductVersion": product_version, "UniqueDeviceID": udid},
                "SystemDomainsVersion": "24.0", "Version": "10.0", "WasPasscodeSet": True}
    (root / "Manifest.plist").write_bytes(plistlib.dumps(manifest, fmt=plistlib.FMT_BINARY, sort_keys=True))


def completeness(root: Path) -> dict:
    """The answer a correct completeness check gives for this folder: the
    counts come from the manifest and the disk as the check defines them."""
    con = sqlite3.connect(f"file:{root / 'Manifest.db'}?mode=ro", uri=True)
    expected = con.execute("SELECT COUNT(*) FROM Files WHERE flags = 1").fetchone()[0]
    sample = [r[0] for r in con.execute("SELECT fileID FROM Files WHERE flags = 1 ORDER BY fileID LIMIT 400")]
    con.close()
    texts = [f for f in sample if isinstance(f, str)]
    present = sum(1 for f in texts if blob_path(root, f).exists())
    ratio = present / len(texts) if texts else 0.0
    return {"expectedFiles": expected, "sampleSize": len(texts), "samplePresent": present,
            "presentRatio": ratio, "complete": ratio >= 0.98 and expected > 0,
            "droppedSampleRows": len(sample) - len(texts)}
