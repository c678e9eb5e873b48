"""The phone's photo library (Photos.sqlite, optionally with pending
write-ahead-log frames) inside a backup, its photo files, and what a correct
gallery reader, library browser and album list must find.

Options (keyword arguments of the builder, all optional):
  photos_count     ordinary assets (default n/10, between 10 and 5,000)
  photos_large     how many of the JPEGs are 12-megapixel photos (default 0)
  photos_location  where the library is listed: "media" (Media/PhotoData,
                   default), "library" (Library/PhotoData), "both" (two
                   different libraries; the Library one wins), "missing"
                   (listed, file missing), "library-missing" (Library listed
                   but missing, Media present)
  photos_schema    "full" (default), "name-scan" (empty Z_PRIMARYKEY: joins
                   found by name), "no-optional" (none of the optional
                   columns), "no-hidden-kind" (ZASSET without ZHIDDEN, ZKIND)
The log is chosen by the builder's `photos_wal` ("frames", "empty", "none").
"""

from __future__ import annotations

import datetime as dt
import hashlib
import math
import random
import sqlite3
import tempfile
import uuid
from pathlib import Path

from . import media, wal
from .messages import APPLE_EPOCH

DOMAIN = "CameraRollDomain"
LIBRARY_REL = "Library/PhotoData/Photos.sqlite"
MEDIA_REL = "Media/PhotoData/Photos.sqlite"
DB_REL = MEDIA_REL
ENT_ASSET, ENT_ALBUM_PARENT, ENT_ALBUM, ENT_MEMORY, ENT_HIGHLIGHT = 3, 27, 28, 41, 47
EPSILON = 2.220446049250313e-16
NO_DATE = "1970-01-01T00:00:00.000"
OPTIONS = ("photos_count", "photos_large", "photos_location", "photos_schema")
LOCATIONS = ("media", "library", "both", "missing", "library-missing")
SCHEMAS = ("full", "name-scan", "no-optional", "no-hidden-kind")
# Known places planted in Photos.sqlite and in the photos' Exif GPS, so a
# privacy sweep can look for them in logs (written to 6 decimals).
PLANTED = ((47.376886, 8.541694), (-33.856784, 151.215297), (40.689247, -74.044502), (35.658581, 139.745433),
           (-22.951916, -43.210487))
OPTIONAL_ASSET = ("ZLATITUDE", "ZLONGITUDE", "ZFAVORITE", "ZKINDSUBTYPE", "ZAVALANCHEUUID", "ZHIGHLIGHTBEINGASSETS",
                  "ZVISIBILITYSTATE", "ZBUNDLESCOPE")
THUMB = "Media/PhotoData/Thumbnails/V2/{}/{}/5005.JPG"


def check_options(opts):
    unknown = set(opts) - set(OPTIONS)
    if unknown:
        raise ValueError(f"unknown options: {sorted(unknown)}")
    for key in ("photos_count", "photos_large"):
        if opts.get(key) is not None and opts[key] < 0:
            raise ValueError(f"{key} must be 0 or more")
    if opts.get("photos_location", "media") not in LOCATIONS:
        raise ValueError(f"photos_location must be one of {', '.join(LOCATIONS)}")
    if opts.get("photos_schema", "full") not in SCHEMAS:
        raise ValueError(f"photos_schema must be one of {', '.join(SCHEMAS)}")


def taken_at_text(value) -> str:
    if value is None or not math.isfinite(value) or value <= 0:
        return NO_DATE
    u = value + APPLE_EPOCH
    whole = math.trunc(u)
    ms = math.floor((u - whole) * 1000 + 0.5)
    ms = min(max(ms, 0), 999)
    try:
        t = dt.datetime.fromtimestamp(whole, dt.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return NO_DATE
    return t.strftime("%Y-%m-%dT%H:%M:%S") + f".{ms:03d}"


def _coord(v):
    return None if v is None or abs(v + 180) <= EPSILON else v


def _schema_sql(variant: str) -> str:
    full = variant != "no-optional"
    asset_cols = ["Z_PK INTEGER PRIMARY KEY", "Z_ENT INTEGER", "Z_OPT INTEGER", "ZUUID VARCHAR",
                  "ZDATECREATED TIMESTAMP", "ZFILENAME VARCHAR", "ZDIRECTORY VARCHAR", "ZTRASHEDSTATE INTEGER"]
    if variant != "no-hidden-kind":
        asset_cols += ["ZHIDDEN INTEGER", "ZKIND INTEGER"]
    if full:
        asset_cols += ["ZKINDSUBTYPE INTEGER", "ZFAVORITE INTEGER", "ZLATITUDE FLOAT", "ZLONGITUDE FLOAT",
                       "ZAVALANCHEUUID VARCHAR", "ZAVALANCHEPICKTYPE INTEGER", "ZVISIBILITYSTATE INTEGER",
                       "ZBUNDLESCOPE INTEGER", "ZHIGHLIGHTBEINGASSETS INTEGER"]
    asset_cols += ["ZWIDTH INTEGER", "ZHEIGHT INTEGER", "ZORIENTATION INTEGER"]
    album_cols = "Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND INTEGER, ZTITLE VARCHAR, ZUUID VARCHAR" \
        + (", ZTRASHEDSTATE INTEGER, ZPARENTFOLDER INTEGER" if full else "")
    memory_cols = "Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTITLE VARCHAR" \
        + (", ZSUBTITLE VARCHAR, ZUUID VARCHAR, ZREJECTED INTEGER, ZSTARTDATE TIMESTAMP" if full else "")
    highlight_cols = "Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND INTEGER, ZTITLE VARCHAR" \
        + (", ZSUBTITLE VARCHAR, ZSTARTDATE TIMESTAMP" if full else "")
    a, al, m = ENT_ASSET, ENT_ALBUM, ENT_MEMORY
    sql = f"""
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE ZASSET ({", ".join(asset_cols)});
CREATE TABLE ZGENERICALBUM ({album_cols});
CREATE TABLE Z_{al}ASSETS (Z_{al}ALBUMS INTEGER, Z_{a}ASSETS INTEGER, Z_FOK_{a}ASSETS INTEGER,
    PRIMARY KEY (Z_{al}ALBUMS, Z_{a}ASSETS));
CREATE TABLE ZMEMORY ({memory_cols});
CREATE TABLE Z_{a}MEMORIESBEINGCURATEDASSETS (Z_{m}MEMORIESBEINGCURATEDASSETS INTEGER, Z_{a}CURATEDASSETS INTEGER,
    PRIMARY KEY (Z_{m}MEMORIESBEINGCURATEDASSETS, Z_{a}CURATEDASSETS));
CREATE TABLE ZPHOTOSHIGHLIGHT ({highlight_cols});
CREATE INDEX ZASSET_ZDATECREATED ON ZASSET (ZDATECREATED);
"""
    if variant == "name-scan":
        # Sorted before the real join, without a column ending in ALBUMS.
        sql += "CREATE TABLE Z_12ASSETS (Z_12MOMENTS INTEGER, Z_3ASSETS INTEGER);\n"
    return sql


class _Library:
    def __init__(self, b, rng, count, large, tag):
        self.b, self.rng, self.tag = b, rng, tag
        self.assets, self.albums, self.album_members = [], [], []
        self.memories, self.memory_members, self.highlights = [], [], []
        self.count, self.large = count, large

    def new_asset(self, i, **over):
        a = {"pk": len(self.assets) + 1, "uuid": str(uuid.UUID(int=self.rng.getrandbits(128))).upper(),
             "date": None, "filename": f"IMG_{i:04d}.JPG", "directory": f"DCIM/{100 + i // 1000}APPLE",
             "trashed": 0, "hidden": 0, "kind": 0, "kindsub": 0, "favorite": 0, "lat": -180.0, "lon": -180.0,
             "burst": None, "visibility": 0, "bundle": 0, "highlight": None, "placement": "media", "thumb": True,
             "content": None, "orientation": 1, "odd": ""}
        a.update(over)
        self.assets.append(a)
        return a

    def build(self):
        rng, b = self.rng, self.b
        t = 600_000_000.0 + (b.seed % 1000) * 3600
        large_left = self.large
        for i in range(1, self.count + 1):
            t += 3600.25 if i % 2 else 1800.5
            ext = ("HEIC", "JPG", "PNG")[i % 3] if i % 25 != 12 else "DNG"
            a = self.new_asset(i, filename=f"IMG_{i:04d}.{ext}", date=float(int(t)) if i % 5 == 0 else t)
            if i % 5 == 0:
                a["date"] = int(t)          # whole seconds as INTEGER, as real libraries store them
            if i % 4 == 0:
                a["lat"], a["lon"] = PLANTED[(i // 4) % len(PLANTED)]
            if i % 9 == 0:
                a["kind"], a["filename"] = 1, f"IMG_{i:04d}.MOV"
            if i % 10 == 0:
                a["placement"] = "icloud"       # kept only in the cloud: not in the backup
            a["favorite"] = 1 if i % 8 == 1 else 0
            a["kindsub"] = 2 if i % 11 == 2 else 10 if i % 13 == 3 else 1 if i % 17 == 4 else 0
            if i % 30 in (5, 6, 7):             # a burst: the middle frame picked, the others not
                a["burst"] = f"BURST-{self.tag}-{i // 30:04d}"
                a["visibility"] = 0 if i % 30 == 6 else 2
            if i % 19 == 7:
                a["bundle"] = 1                 # from a shared album: someone else's photo
            a["highlight"] = (i - 1) // 6 + 1
            a["thumb"] = i % 6 != 5
            a["orientation"] = (1, 6, 3, 8)[i % 4]
            if ext == "JPG" and large_left and a["placement"] == "media" and a["kind"] == 0:
                large_left -= 1
                a["content"] = "large"
                if a["lat"] == -180.0:
                    a["lat"], a["lon"] = PLANTED[0]
        # Identical twins: two photos, one file content.
        t += 500.5
        first = self.new_asset(self.count + 1, filename="TWIN_A.JPG", date=t, content="twin")
        self.new_asset(self.count + 2, filename="TWIN_B.JPG", date=t + 1.5, content="twin")
        self.twins = (first["pk"], first["pk"] + 1)
        if b.odd:
            for k, over in enumerate((
                    dict(date=None, odd="NULL ZDATECREATED"), dict(date=-5.0, odd="date before 2001"),
                    dict(trashed=1, odd="trashed"), dict(hidden=1, odd="hidden"),
                    dict(hidden=None, odd="NULL ZHIDDEN"),
                    dict(placement="bare", odd="file stored without the Media/ prefix"),
                    dict(directory=None, placement="none", odd="NULL ZDIRECTORY"),
                    dict(uuid=None, odd="NULL ZUUID"), dict(filename=None, odd="NULL ZFILENAME"),
                    dict(lat=12.5, lon=-180.0, odd="latitude only"),
                    dict(placement="missing_blob", odd="listed, file missing"),
                    dict(date=0, odd="ZDATECREATED 0"))):
                i = self.count + 3 + k
                fields = {"date": t + 100.5 + k, "filename": f"ODD_{i:04d}.JPG", "directory": "DCIM/100APPLE",
                          "thumb": False, **over}
                self.new_asset(i, **fields)
        self._collections()

    def _collections(self):
        on_phone = [a for a in self.assets if a["kind"] == 0 and a["placement"] == "media" and a["visibility"] == 0
                    and a["bundle"] == 0]
        icloud = [a for a in self.assets if a["kind"] == 0 and a["placement"] == "icloud" and a["bundle"] == 0]
        first = on_phone[:5]
        # (pk, kind, title, parent, trashed)
        self.albums = [
            (1, 2, "Holidays", None, 0), (2, 2, "Family", 10, 0), (3, 2, "Trashed album", None, 1),
            (4, 2, "tempdelete-4F2A", None, 0), (5, 2, "TempDelete leftovers", None, 0),
            (6, 2, "Only in iCloud", None, 0), (7, 2, "", None, 0), (8, 2, "Empty album", None, 0),
            (9, 1000, "Camera Roll", None, 0), (10, 4000, "Trips", None, 0), (11, 4000, "2023", 10, 0),
            (12, 2, "Paris 2023", 11, 0), (13, 2, "Beside an album", 1, 0), (14, 4000, "Empty folder", None, 0),
            (15, 2, None, None, 0)]
        members = {1: first + icloud[:1], 2: on_phone[5:9] + on_phone[2:3], 3: on_phone[9:11], 4: on_phone[11:12],
                   5: on_phone[12:13], 6: icloud[1:3], 7: on_phone[13:14], 12: on_phone[14:18] + on_phone[6:7],
                   13: on_phone[18:20], 9: on_phone[:3]}
        self.album_members = [(album, a["pk"]) for album, lst in members.items() for a in lst]
        # Memories: (pk, title, subtitle, uuid, rejected, start date)
        self.memories = [
            (1, "A year ago", "2022", "MEMORY-1", 0, 700_000_000.0), (2, "Paris", None, "MEMORY-2", 0, 690_000_000),
            (3, " paris ", None, "MEMORY-3", 0, 680_000_000.5), (4, "Rejected", None, "MEMORY-4", 1, 670_000_000),
            (5, "Trip | Sep", None, "MEMORY-5", 0, 660_000_000), (6, "No uuid", None, None, 0, 650_000_000),
            (7, "Blank subtitle", "   ", "MEMORY-7", 0, 640_000_000), (8, "Lead space", " lead", "MEMORY-8", 0,
                                                                          630_000_000)]
        mm = {1: on_phone[:3], 2: on_phone[3:6], 3: on_phone[5:8] + icloud[:1], 4: on_phone[:2], 5: on_phone[8:9],
              6: on_phone[9:11], 7: on_phone[11:12], 8: on_phone[12:13]}
        self.memory_members = [(mem, a["pk"]) for mem, lst in mm.items() for a in lst]
        # Day highlights: one per six ordinary assets; every fifth repeats the
        # title before it (merged into one tile); one is not a day (ZKIND 1).
        n = max((a["highlight"] or 0) for a in self.assets)
        self.highlights = []
        for k in range(1, n + 1):
            title = f"Day {k - 1 if k % 5 == 0 else k}"
            self.highlights.append((k, 1 if k == 2 else 0, title, "Somewhere" if k % 3 == 0 else None,
                                    600_000_000.0 + k * 86400))


def add_to_backup(b, wal_mode: str = "frames") -> dict:
    """wal_mode: "frames" (recent rows only in the write-ahead log), "empty" (a
    zero-byte log is listed) or "none"."""
    opts = {k: v for k, v in b.more.items() if k in OPTIONS}
    location = opts.get("photos_location", "media")
    variant = opts.get("photos_schema", "full")
    count = opts["photos_count"] if opts.get("photos_count") is not None else max(10, min(5000, b.n // 10))
    lib = _Library(b, random.Random(f"qm-fixture-photos:{b.seed}"), count, opts.get("photos_large", 0), "A")
    lib.build()
    content = _write_files(b, lib)
    listed = {}
    main_rel = LIBRARY_REL if location in ("library", "both") else MEDIA_REL
    db = _write_db(b, lib, variant, wal_mode)
    listed[main_rel] = _add_db(b, main_rel, db, wal_mode, write=location != "missing")
    if location == "both":
        # A second, different library under Media/: a reader that prefers it
        # shows other photos.
        other = _Library(b, random.Random(f"qm-fixture-photos-other:{b.seed}"), 10, 0, "B")
        other.build()
        listed[MEDIA_REL] = _add_db(b, MEDIA_REL, _write_db(b, other, variant, "none"), "none")
    if location == "library-missing":
        listed[LIBRARY_REL] = _add_db(b, LIBRARY_REL, db, "none", write=False)
    expected = _expected(b, lib, content, variant, wal_mode, db)
    # Which listing the reader opens: Library first, then Media, skipping a missing file.
    opened = None
    for rel in (LIBRARY_REL, MEDIA_REL):
        if rel in listed and listed[rel]["written"]:
            opened = rel
            break
    mine = listed[main_rel]
    expected.update({
        "domain": DOMAIN, "relative_path": main_rel, "file_id": mine["file_id"], "wal": wal_mode,
        "wal_file_id": mine["wal_file_id"],
        "location": location, "listed": {rel: v["file_id"] for rel, v in listed.items()},
        "opened_relative_path": opened, "available": True,
    })
    if opened is None:
        expected.update(assets=None, collections=[], breakdown=None, snapshot_route=False,
                        not_found_error="Photos.sqlite not found in backup. The user may have iCloud Photos enabled "
                                        "with 'Optimize iPhone Storage' keeping the library off-device.")
    return expected


def _file_bytes(b, a, twin_cache):
    ext = (a["filename"] or "x.jpg").rsplit(".", 1)[-1].lower()
    located = a["lat"] != -180.0 and a["lon"] != -180.0
    gps = (a["lat"], a["lon"]) if located else (None, None)
    if a["content"] == "twin":
        if "twin" not in twin_cache:
            twin_cache["twin"] = media.jpeg_bytes(6, 4, [(30 * k) % 256 for k in range(24)],
                                                  exif=media.exif_tiff(1))
        return twin_cache["twin"]
    if a["content"] == "large":
        levels = [(x * 7 + y * 3 + a["pk"]) % 256 for y in range(375) for x in range(500)]
        return media.jpeg_bytes(500, 375, levels, exif=media.exif_tiff(a["orientation"], *gps))
    if ext in ("jpg", "jpeg"):
        data = media.jpeg_bytes(4, 3, [(a["pk"] * 53 + 17 * k) % 256 for k in range(12)],
                                exif=media.exif_tiff(a["orientation"], *gps))
    elif ext == "png":
        data = media.png_rgba_bytes(16, 12, ((a["pk"] * 53) % 256, 90, 160))
    elif ext == "dng":
        data = media.tiff_bytes(8, 8, ((a["pk"] * 53) % 256, 40, 80), dng=True)
    elif ext == "heic":
        data = b.heic_data
        if data is None:
            return None
    else:
        data = media.stub_bytes(ext, a["pk"])
    # Every file its own content: a little seeded filler each decoder skips.
    return media.pad_to(data, ext, len(data) + 64, f"{b.seed}:{a['uuid']}")


def _write_files(b, lib):
    """Writes each asset's file and thumbnail; returns {pk: {rel, file_id, sha256, size, thumb_rel}}."""
    out = {}
    twin_cache = {}
    thumb = media.jpeg_bytes(1, 1, [128])
    for a in lib.assets:
        if a["placement"] in ("icloud", "none") or a["filename"] is None:
            continue
        data = _file_bytes(b, a, twin_cache)
        if data is None:
            continue
        rel = (f"Media/{a['directory']}/{a['filename']}" if a["placement"] != "bare"
               else f"{a['directory']}/{a['filename']}")
        fid = b.bw.add_file(DOMAIN, rel, data, write_blob=a["placement"] != "missing_blob")
        entry = {"rel": rel, "file_id": fid, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data),
                 "thumb_rel": None, "thumb_file_id": None, "written": a["placement"] != "missing_blob"}
        if a["thumb"] and entry["written"]:
            trel = THUMB.format(a["directory"], a["filename"])
            entry["thumb_file_id"] = b.bw.add_file(DOMAIN, trel, thumb)
            entry["thumb_rel"] = trel
        out[a["pk"]] = entry
    return out


def _write_db(b, lib, variant, wal_mode):
    """Returns (main bytes, log bytes or None, first asset pk only in the log)."""
    assets = lib.assets
    in_wal_from = len(assets) - len(assets) // 3 if wal_mode == "frames" else len(assets) + 1
    full = variant != "no-optional"
    cols = ["Z_PK", "Z_ENT", "Z_OPT", "ZUUID", "ZDATECREATED", "ZFILENAME", "ZDIRECTORY", "ZTRASHEDSTATE"]
    if variant != "no-hidden-kind":
        cols += ["ZHIDDEN", "ZKIND"]
    if full:
        cols += ["ZKINDSUBTYPE", "ZFAVORITE", "ZLATITUDE", "ZLONGITUDE", "ZAVALANCHEUUID", "ZAVALANCHEPICKTYPE",
                 "ZVISIBILITYSTATE", "ZBUNDLESCOPE", "ZHIGHLIGHTBEINGASSETS"]
    cols += ["ZWIDTH", "ZHEIGHT", "ZORIENTATION"]
    insert = f"INSERT INTO ZASSET ({', '.join(cols)}) VALUES ({', '.join('?' * len(cols))})"

    def row(a):
        values = {"Z_PK": a["pk"], "Z_ENT": ENT_ASSET, "Z_OPT": 1, "ZUUID": a["uuid"], "ZDATECREATED": a["date"],
                  "ZFILENAME": a["filename"], "ZDIRECTORY": a["directory"], "ZTRASHEDSTATE": a["trashed"],
                  "ZHIDDEN": a["hidden"], "ZKIND": a["kind"], "ZKINDSUBTYPE": a["kindsub"],
                  "ZFAVORITE": a["favorite"], "ZLATITUDE": a["lat"], "ZLONGITUDE": a["lon"],
                  "ZAVALANCHEUUID": a["burst"] or ("" if a["pk"] % 2 else None),
                  "ZAVALANCHEPICKTYPE": (2 if a["visibility"] == 0 else 4) if a["burst"] else 0,
                  "ZVISIBILITYSTATE": a["visibility"], "ZBUNDLESCOPE": a["bundle"],
                  "ZHIGHLIGHTBEINGASSETS": a["highlight"], "ZWIDTH": 4000 if a["content"] == "large" else 32,
                  "ZHEIGHT": 3000 if a["content"] == "large" else 24, "ZORIENTATION": a["orientation"]}
        return tuple(values[c] for c in cols)

    with tempfile.TemporaryDirectory(prefix="qm_fixture_photos_", dir=b.root) as tmp:
        path = Path(tmp) / "Photos.sqlite"
        con = sqlite3.connect(path, isolation_level=None)
        con.execute("PRAGMA synchronous=OFF")
        if wal_mode != "none":
            wal.start_log(con)
        con.executescript(_schema_sql(variant))
        con.execute("BEGIN")
        if variant != "name-scan":
            con.executemany("INSERT INTO Z_PRIMARYKEY VALUES (?,?,0,0)",
                            [(ENT_ASSET, "Asset"), (ENT_ALBUM_PARENT, "Album"), (ENT_ALBUM, "GenericAlbum"),
                             (ENT_MEMORY, "Memory"), (ENT_HIGHLIGHT, "PhotosHighlight")])
        con.executemany(insert, [row(a) for a in assets if a["pk"] < in_wal_from])
        if full:
            con.executemany("INSERT INTO ZGENERICALBUM (Z_PK, Z_ENT, Z_OPT, ZKIND, ZTITLE, ZUUID, ZPARENTFOLDER,"
                            " ZTRASHEDSTATE) VALUES (?, 28, 1, ?, ?, ?, ?, ?)",
                            [(pk, kind, title, f"ALBUM-{pk}", parent, trashed)
                             for pk, kind, title, parent, trashed in lib.albums])
            con.executemany("INSERT INTO ZMEMORY (Z_PK, Z_ENT, Z_OPT, ZTITLE, ZSUBTITLE, ZUUID, ZREJECTED, ZSTARTDATE)"
                            " VALUES (?, 41, 1, ?, ?, ?, ?, ?)", lib.memories)
            con.executemany("INSERT INTO ZPHOTOSHIGHLIGHT (Z_PK, Z_ENT, Z_OPT, ZKIND, ZTITLE, ZSUBTITLE, ZSTARTDATE)"
                            " VALUES (?, 47, 1, ?, ?, ?, ?)", lib.highlights)
        else:
            con.executemany("INSERT INTO ZGENERICALBUM (Z_PK, Z_ENT, Z_OPT, ZKIND, ZTITLE, ZUUID)"
                            " VALUES (?, 28, 1, ?, ?, ?)", [(pk, kind, title, f"ALBUM-{pk}")
                                                            for pk, kind, title, _p, _t in lib.albums])
            con.executemany("INSERT INTO ZMEMORY (Z_PK, Z_ENT, Z_OPT, ZTITLE) VALUES (?, 41, 1, ?)",
                            [m[:2] for m in lib.memories])
            con.executemany("INSERT INTO ZPHOTOSHIGHLIGHT (Z_PK, Z_ENT, Z_OPT, ZKIND, ZTITLE) VALUES (?, 47, 1, ?, ?)",
                            [h[:3] for h in lib.highlights])
        con.executemany(f"INSERT INTO Z_{ENT_ALBUM}ASSETS VALUES (?, ?, ?)",
                        [(album, pk, n) for n, (album, pk) in enumerate(lib.album_members)])
        con.executemany(f"INSERT INTO Z_{ENT_ASSET}MEMORIESBEINGCURATEDASSETS VALUES (?, ?)", lib.memory_members)
        con.execute("COMMIT")
        if wal_mode != "none":
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        if wal_mode == "frames":
            con.execute("BEGIN")
            con.executemany(insert, [row(a) for a in assets if a["pk"] >= in_wal_from])
            con.execute("COMMIT")
        main_bytes, wal_bytes, _shm = wal.close_keeping_log(con, path)
    return main_bytes, (wal_bytes if wal_mode == "frames" else b"" if wal_mode == "empty" else None), in_wal_from


def _add_db(b, rel, db, wal_mode, write=True):
    main_bytes, wal_bytes, _ = db
    fid = b.bw.add_file(DOMAIN, rel, main_bytes, write_blob=write)
    wal_fid = None
    if wal_mode in ("frames", "empty"):
        wal_fid = b.bw.add_file(DOMAIN, rel + "-wal", wal_bytes)
    return {"file_id": fid, "wal_file_id": wal_fid, "written": write}


# ------------------------------------------------------------------ expected
def _expected(b, lib, content, variant, wal_mode, db):
    full = variant != "no-optional"
    in_wal_from = db[2]
    assets = lib.assets

    def in_scope(a, visible):
        # Trashed, hidden (NULL counts as not 0) and non-still rows never; with
        # the columns present, neither unpicked burst frames nor other people's
        # shared photos.
        return (a["pk"] in visible and a["trashed"] == 0 and a["hidden"] == 0 and a["kind"] == 0
                and (not full or (a["visibility"] == 0 and a["bundle"] == 0)))

    def resolved(a):
        c = content.get(a["pk"])
        return c if c is not None and c["written"] else None

    def gallery_assets(visible):
        rows = [a for a in assets if in_scope(a, visible)]
        rows.sort(key=lambda a: (a["date"] is not None, a["date"] or 0))
        out = []
        for a in rows:
            if a["uuid"] is None or a["filename"] is None:
                continue
            c = resolved(a)
            out.append({"asset_id": a["uuid"], "taken_at": taken_at_text(a["date"]), "filename": a["filename"],
                        "directory": a["directory"] or "",
                        "latitude": _coord(a["lat"]) if full else None,
                        "longitude": _coord(a["lon"]) if full else None,
                        "resolved_relative_path": c["rel"] if c else None,
                        "resolved_file_id": c["file_id"] if c else None,
                        "sha256": c["sha256"] if c else None, "file_size": c["size"] if c else None,
                        "odd": a["odd"]})
        return out

    all_pks = {a["pk"] for a in assets}
    main_pks = {a["pk"] for a in assets if a["pk"] < in_wal_from}
    visible = all_pks if wal_mode == "frames" else main_pks
    planted = sorted({(a["lat"], a["lon"]) for a in assets if a["lat"] != -180.0 and a["lon"] != -180.0})
    out = {
        "schema": variant,
        "snapshot_route": wal_mode == "frames",
        "rows_in_main_file": len(main_pks), "rows_with_wal": len(all_pks),
        "entities": {} if variant == "name-scan" else
        {"Asset": ENT_ASSET, "Album": ENT_ALBUM_PARENT, "GenericAlbum": ENT_ALBUM, "Memory": ENT_MEMORY,
         "PhotosHighlight": ENT_HIGHLIGHT},
        "album_join": {"table": f"Z_{ENT_ALBUM}ASSETS", "collection_col": f"Z_{ENT_ALBUM}ALBUMS",
                       "asset_col": f"Z_{ENT_ASSET}ASSETS", "owner": None if variant == "name-scan" else "GenericAlbum"},
        "memory_join": {"table": f"Z_{ENT_ASSET}MEMORIESBEINGCURATEDASSETS",
                        "collection_col": f"Z_{ENT_MEMORY}MEMORIESBEINGCURATEDASSETS",
                        "asset_col": f"Z_{ENT_ASSET}CURATEDASSETS"},
        "twins": [a["uuid"] for a in assets if a["pk"] in lib.twins],
        "planted_coordinates": [{"latitude": la, "longitude": lo} for la, lo in planted],
        "exif_gps": [{"asset_id": a["uuid"], "latitude": a["lat"], "longitude": a["lon"],
                      "orientation": a["orientation"]} for a in assets
                     if a["pk"] in content and a["lat"] != -180.0 and a["lon"] != -180.0
                     and (a["filename"] or "").upper().endswith(".JPG") and a["content"] != "twin"],
        "large_photos": [a["uuid"] for a in assets if a["content"] == "large"],
        "schema_error": None,
    }
    if variant == "no-hidden-kind":
        out["schema_error"] = ('Unsupported Photos library schema: ZASSET is missing ["ZHIDDEN", "ZKIND"]. '
                               "This iOS version's Photos database isn't supported yet.")
        out.update(assets=None, assets_main_file_only=None, collections=None, breakdown=None)
        return out
    listed = gallery_assets(visible)
    out["assets"] = listed
    out["assets_main_file_only"] = len(gallery_assets(main_pks))
    device = sum(1 for a in listed if a["resolved_relative_path"])
    out["breakdown"] = {"total": len(listed), "device": device, "icloud": len(listed) - device, "alreadySynced": 0}
    out["collections"] = _collections(lib, visible, full, resolved, in_scope)
    return out


def _join_title(title, subtitle):
    return f"{title} \u00b7 {subtitle}" if subtitle is not None and subtitle.strip() else title


def _merge_same_title(records, order):
    out, by_key, merged = [], {}, 0
    for r in records:
        key = r["title"].strip().lower()
        if key in by_key:
            by_key[key]["members"] += r["members"]
            merged += 1
            continue
        by_key[key] = r
        out.append(r)
    for r in out:
        if merged or len(set(r["members"])) != len(r["members"]):
            keep = set(r["members"])
            r["members"] = [pk for pk in order if pk in keep]
    return out, merged


def _join_members(pairs, order):
    """Collection -> member pks in photo-list order, from (collection, asset) join rows."""
    joined = {}
    for collection, pk in pairs:
        joined.setdefault(pk, []).append(collection)
    members = {}
    for pk in order:
        for collection in joined.get(pk, []):
            members.setdefault(collection, []).append(pk)
    return members


def _collections(lib, visible, full, resolved, in_scope):
    """What the album list returns: every collection with a photo in the
    backup, in the browser's order, with counts, cover and members."""
    photos = [a for a in lib.assets if in_scope(a, visible) and a["uuid"] is not None and a["filename"] is not None]
    # Newest first; no date last (the browser sorts by ZDATECREATED DESC).
    photos.sort(key=lambda a: (a["date"] is None, -(a["date"] or 0)))
    order = [a["pk"] for a in photos]
    by_pk = {a["pk"]: a for a in photos}
    recs = []

    def builtin(cid, title, group, test):
        recs.append({"id": cid, "title": title, "group": group, "parent": None, "folder": False,
                     "members": [a["pk"] for a in photos if test(a)]})

    builtin("__all__", "All Photos", "library", lambda a: True)
    builtin("__favorites__", "Favorites", "library", lambda a: full and a["favorite"] == 1)
    builtin("__live__", "Live Photos", "mediaTypes", lambda a: full and a["kindsub"] == 2)
    builtin("__screenshots__", "Screenshots", "mediaTypes", lambda a: full and a["kindsub"] == 10)
    builtin("__panoramas__", "Panoramas", "mediaTypes", lambda a: full and a["kindsub"] == 1)
    builtin("__bursts__", "Bursts", "mediaTypes", lambda a: full and bool(a["burst"]))
    # Albums and folders, by title (SQLite's binary order).
    album_members = _join_members(lib.album_members, order)
    rows = [r for r in lib.albums if r[1] in (2, 4000) and r[2] and (not full or r[4] == 0)
            and not r[2].lower().startswith("tempdelete")]
    rows.sort(key=lambda r: r[2].encode("utf-8"))
    folders = {r[0] for r in rows if r[1] == 4000}
    for pk, kind, title, parent, _trashed in rows:
        parent = parent if full else None
        recs.append({"id": f"folder:{pk}" if kind == 4000 else str(pk), "title": title, "group": "albums",
                     "parent": f"folder:{parent}" if parent in folders else None, "folder": kind == 4000,
                     "members": [] if kind == 4000 else list(album_members.get(pk, []))})
    # Memories, newest start first.
    mem_members = _join_members(lib.memory_members, order)
    mems = [m for m in lib.memories if m[1] and "|" not in m[1] and (not full or m[4] == 0)]
    mems.sort(key=lambda m: -(m[5] if full else m[0]))
    mem_recs = [{"id": f"memory:{m[3] if full and m[3] is not None else m[0]}",
                 "title": _join_title(m[1], m[2] if full else None), "group": "memories", "parent": None,
                 "folder": False, "members": list(mem_members.get(m[0], []))} for m in mems]
    recs += _merge_same_title(mem_recs, order)[0]
    # Day highlights (they need ZHIGHLIGHTBEINGASSETS).
    if full:
        hl_members = {}
        for pk in order:
            h = by_pk[pk]["highlight"]
            if h is not None:
                hl_members.setdefault(h, []).append(pk)
        hls = sorted((h for h in lib.highlights if h[1] == 0 and h[2]), key=lambda h: -h[4])
        ev = [{"id": f"event:{h[0]}", "title": _join_title(h[2], h[3]), "group": "events", "parent": None,
               "folder": False, "members": list(hl_members.get(h[0], []))} for h in hls]
        recs += [r for r in _merge_same_title(ev, order)[0] if len(r["members"]) >= 5]
    # The album list: members (a folder gathers everything below it), those in
    # the backup, the cover.
    children = {}
    for r in recs:
        if r["parent"]:
            children.setdefault(r["parent"], []).append(r)
    out = []
    for r in recs:
        if r["folder"]:
            seen, stack, gathered = set(), [r], set()
            while stack:
                c = stack.pop()
                if c["id"] in seen:
                    continue
                seen.add(c["id"])
                gathered.update(c["members"])
                stack.extend(children.get(c["id"], []))
            members = [pk for pk in order if pk in gathered]
        else:
            members = r["members"]
        on_device = [pk for pk in members if resolved(by_pk[pk])]
        if not on_device:
            continue
        cover = next((pk for pk in on_device if resolved(by_pk[pk])["thumb_rel"]), None)
        out.append({"albumId": r["id"], "title": r["title"], "assetCount": len(on_device),
                    "unavailableCount": len(members) - len(on_device),
                    "coverAssetId": by_pk[cover]["uuid"] if cover else None,
                    "coverThumbnailRelativePath": resolved(by_pk[cover])["thumb_rel"] if cover else None,
                    "coverThumbnailFileId": resolved(by_pk[cover])["thumb_file_id"] if cover else None,
                    "group": r["group"], "parentId": r["parent"], "isFolder": r["folder"],
                    "assetIds": [by_pk[pk]["uuid"] for pk in on_device],
                    "unavailableAssetIds": [by_pk[pk]["uuid"] for pk in members if not resolved(by_pk[pk])]})
    return out
