"""WhatsApp's ChatStorage.sqlite inside a phone backup, its media files, and
what a correct WhatsApp reader must find (no bounds, every chat).

Options (keyword arguments of the builder, all optional):
  wa_messages   ordinary messages (default n/4, at least 8, at most 200,000)
  wa_chats      individual and group chats together (default about n/30)
  wa_media      ordinary media messages, all of kinds in scope (default: a
                fixed share of the messages, in- and out-of-scope kinds)
  wa_schema     "full" (default), "no-title" (ZWAMEDIAITEM without ZTITLE),
                "no-push-names" (no ZWAPROFILEPUSHNAME table)
  wa_wal        the newest tenth of the messages only in ChatStorage.sqlite-wal
"""

from __future__ import annotations

import datetime as dt
import random
import re
import sqlite3
from collections import Counter
import tempfile
import uuid
from pathlib import Path

from . import media, wal
from .messages import APPLE_EPOCH

# The backup domain of WhatsApp's shared app-group container, as phones write it.
WA_DOMAIN = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared"
CHAT_STORAGE = "ChatStorage.sqlite"
USER_DOMAIN = "s.whatsapp.net"
AUDIO_EXT = ("opus", "m4a", "aac", "mp3", "ogg", "oga", "wav")
IMAGE_EXT = ("jpg", "jpeg", "png", "gif", "webp", "heic", "heif")
VIDEO_EXT = ("mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp")
# Message types: 0 text, 1 image, 2 video, 3 audio, 7 text with a link
# preview, 8 document. A type-7 row is an ordinary text (its text in ZTEXT).
TEXT_TYPES = (0, 1, 2, 7)
SCHEMAS = ("full", "no-title", "no-push-names")
OUT_OF_RANGE_DATE = 1e19     # CAST(... AS INTEGER) saturates; no calendar date has it

SCHEMA = """
CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZSESSIONTYPE INTEGER,
    ZCONTACTJID VARCHAR, ZCONTACTIDENTIFIER VARCHAR, ZPARTNERNAME VARCHAR, ZGROUPINFO INTEGER,
    ZLASTMESSAGEDATE TIMESTAMP, ZARCHIVED INTEGER, ZUNREADCOUNT INTEGER);
CREATE TABLE ZWAGROUPINFO (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER,
    ZCREATORJID VARCHAR, ZCREATIONDATE TIMESTAMP);
CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER,
    ZMEMBERJID VARCHAR, ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR, ZISADMIN INTEGER, ZISACTIVE INTEGER);
CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGEDATE TIMESTAMP,
    ZSENTDATE TIMESTAMP, ZFROMJID VARCHAR, ZTOJID VARCHAR, ZTEXT VARCHAR, ZMESSAGETYPE INTEGER,
    ZISFROMME INTEGER, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER, ZSTANZAID VARCHAR,
    ZMESSAGESTATUS INTEGER);
CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);
CREATE INDEX ZWAMESSAGE_ZMEDIAITEM_INDEX ON ZWAMESSAGE (ZMEDIAITEM);
"""
PUSH_NAMES = """CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
    ZJID VARCHAR, ZPUSHNAME VARCHAR);"""
MEDIA_ITEMS = """CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
    ZMESSAGE INTEGER, ZMEDIALOCALPATH VARCHAR, ZFILESIZE INTEGER, ZMOVIEDURATION INTEGER, {title}ZMEDIAURL VARCHAR,
    ZLATITUDE FLOAT, ZLONGITUDE FLOAT);"""
OPTIONS = ("wa_messages", "wa_chats", "wa_media", "wa_schema", "wa_wal", "wa_newer", "wa_late")


def _ends(path, exts):
    return path is not None and any(path.lower().endswith("." + e) for e in exts)


def plausible_member_jid(jid: str) -> bool:
    user = jid.strip().split("@", 1)[0]
    if user.startswith("+"):
        user = user[1:]
    return bool(user) and all("0" <= c <= "9" for c in user)


def sqlite_int(value):
    """CAST(value AS INTEGER) for a stored date: truncation toward zero,
    saturating at the 64-bit range."""
    if value is None:
        return None
    if isinstance(value, float):
        if value >= 9.223372036854775807e18:
            return (1 << 63) - 1
        if value <= -9.223372036854775808e18:
            return -(1 << 63)
        return int(value)
    return value


# The span of an instant the reader holds: a signed 64-bit count of nanoseconds
# around 1970 (1677-09-21 to 2262-04-11), in whole seconds.
INSTANT_MIN_S = -9223372036
INSTANT_MAX_S = 9223372036


def unix_date(value):
    """Unix seconds of a stored ZMESSAGEDATE, or None when NULL or outside
    the span of an instant (the reader then needs another date)."""
    whole = sqlite_int(value)
    if whole is None:
        return None
    unix = whole + APPLE_EPOCH
    if not INSTANT_MIN_S <= unix <= INSTANT_MAX_S:
        return None
    return unix


def check_options(opts):
    unknown = set(opts) - set(OPTIONS)
    if unknown:
        raise ValueError(f"unknown WhatsApp options: {sorted(unknown)}")
    for key in ("wa_messages", "wa_chats", "wa_media", "wa_newer", "wa_late"):
        if opts.get(key) is not None and opts[key] < 0:
            raise ValueError(f"{key} must be 0 or more")
    if opts.get("wa_chats") is not None and opts["wa_chats"] < 2:
        raise ValueError("wa_chats must be 2 or more")
    if opts.get("wa_media") is not None and opts["wa_media"] > opts.get("wa_messages", opts["wa_media"]):
        raise ValueError("wa_media cannot exceed wa_messages")
    if opts.get("wa_schema", "full") not in SCHEMAS:
        raise ValueError(f"wa_schema must be one of {', '.join(SCHEMAS)}")


def _spread(i, count, total):
    return (i * count) // total - ((i - 1) * count) // total


class _Store:
    """The rows of one ChatStorage.sqlite as plain lists."""

    def __init__(self):
        self.sessions = []   # [pk, type, jid, contact_identifier, partner_name, group_info]
        self.push = []       # (jid, push name)
        self.members = []    # [pk, session pk, jid, contact name, first name, is_active]
        self.msgs = []       # [pk, date, from_jid, text, type, from_me, session pk, member pk, media pk, stanza, why]
        self.items = []      # [pk, message pk, path, size, duration, title]
        self.files = {}      # relative path in WA_DOMAIN -> (bytes, placement)
        self.members_of = {}  # session pk -> [member pk] (with a JID)


def add_to_backup(b) -> dict:
    """Writes ChatStorage.sqlite and its media into builder `b`'s backup and
    returns the expected section of the JSON."""
    opts = {k: v for k, v in b.more.items() if k in OPTIONS}
    rng = random.Random(f"qm-fixture-wa:{b.seed}")
    st = _Store()
    schema = opts.get("wa_schema", "full")
    has_title, has_push = schema != "no-title", schema != "no-push-names"

    # ---- chats: individual sessions (some under a privacy id, "@lid", mapped
    # to the phone JID in ZCONTACTIDENTIFIER), then groups of 3, 5 and 4.
    if opts.get("wa_chats") is not None:
        groups = max(1, opts["wa_chats"] // 4)
        n_people = opts["wa_chats"] - groups
    else:
        n_people = max(2, min(50, b.n // 40 + 2))
        groups = max(1, n_people // 3)
    people = []          # (phone jid, session jid, name)
    for k in range(n_people):
        phone = f"4479{(rng.getrandbits(24) + k):08d}@{USER_DOMAIN}"
        lid = f"{10**14 + rng.getrandbits(40)}@lid" if k % 5 == 2 else None
        session_jid = lid or phone
        st.sessions.append([len(st.sessions) + 1, 0, session_jid, phone if lid else None, f"Person {k}", None])
        st.push.append((phone, f"push{k}"))
        people.append((phone, session_jid, f"Person {k}"))
    lid_only = []
    for g in range(groups):
        jid = f"1203630{rng.getrandbits(32):010d}@g.us"
        spk = len(st.sessions) + 1
        st.sessions.append([spk, 1, jid, None, f"WA Group {g}" if g % 4 != 3 else None, g + 1])
        size = min(n_people, (3, 5, 4)[g % 3])
        for phone, session_jid, name in rng.sample(people, size):
            n = len(st.members) + 1
            # Members that have a privacy id appear under it, as in newer groups.
            active = 0 if n % 4 == 0 else (None if n % 7 == 0 else 1)
            named = n % 6 != 5      # some rows carry no names: the push name then names them
            st.members.append([n, spk, session_jid, name if named else None, name.split()[0] if named else None,
                               active])
        if g % 2 == 1:
            lid = f"{2 * 10**14 + rng.getrandbits(40)}@lid"      # a privacy id nobody maps
            lid_only.append(lid)
            st.members.append([len(st.members) + 1, spk, lid, None, None, 1])
            st.push.append((lid, f"lidpush{g}"))
    odd = b.odd
    if odd:
        st.sessions.append([len(st.sessions) + 1, 2, "status@broadcast", None, "Status", None])
        st.sessions.append([len(st.sessions) + 1, 0, None, None, "No JID", None])
        st.sessions.append([len(st.sessions) + 1, 0, "", None, "Empty JID", None])
        st.push.append(("4479000000@s.whatsapp.net", None))
        gpk = next(s[0] for s in st.sessions if s[1] == 1)
        st.members.append([len(st.members) + 1, gpk, "abc123@s.whatsapp.net", "Letters", None, 1])
        st.members.append([len(st.members) + 1, None, "447900000001@s.whatsapp.net", "No session", None, 1])
        st.members.append([len(st.members) + 1, gpk, None, "No JID", None, 1])
    for m in st.members:
        if m[2]:
            st.members_of.setdefault(m[1], []).append(m[0])
    chat_sessions = [s for s in st.sessions if s[1] in (0, 1) and s[2]]

    # ---- messages
    t = [700_000_000.0 + (b.seed % 1000) * 3600]
    count = opts["wa_messages"] if opts.get("wa_messages") is not None else max(8, min(200_000, b.n // 4))
    n_media = opts.get("wa_media")

    def add_media(msg_pk, path, data, placement="ok", duration=0, title=None):
        pk = len(st.items) + 1
        st.items.append([pk, msg_pk, path, len(data) if data else 0, duration, title])
        if path:
            st.files["Message/" + path] = (data, placement)
        return pk

    def add_msg(session, text, mtype=0, path=None, data=None, placement="ok", date="auto", from_me=None,
                stanza="auto", duration=0, why="", title=None):
        t[0] += 41.25
        pk = len(st.msgs) + 1
        fm = (1 if rng.random() < 0.4 else 0) if from_me is None else from_me
        gm = None
        # Incoming messages carry the chat's JID; in a group the sender is the member row.
        from_jid = None if fm else session[2]
        if session[1] == 1 and not fm:
            mem = st.members_of.get(session[0])
            if mem:
                gm = mem[rng.randrange(len(mem))]
        media_pk = add_media(pk, path, data, placement, duration, title) \
            if (path is not None or data is not None) else None
        # Whole seconds on some rows: the column is declared TIMESTAMP and holds either.
        when = (int(t[0]) if pk % 9 == 0 else t[0]) if date == "auto" else date
        st.msgs.append([pk, when, from_jid, text, mtype, fm, session[0], gm, media_pk,
                        uuid.UUID(int=rng.getrandbits(128)).hex[:20].upper() if stanza == "auto" else stanza, why])
        return pk

    def mpath(session, ext, name=None):
        name = name or f"{uuid.UUID(int=rng.getrandbits(128))}.{ext}"
        return f"Media/{session[2]}/{rng.randrange(16):x}/{rng.randrange(16):x}/{name}"

    def words(k=5):
        return " ".join(rng.choice(("hola", "ok", "see", "you", "at", "nine", "🙂", "thanks")) for _ in range(k))

    heic = b.heic_data
    shared_name = "IMG-20230101-WA0001.jpg"
    shared_in = []                   # sessions holding a file of that name
    made = 0

    def image(s, i, caption):
        """One in-scope image message: JPEG, PNG as a type-8 document, or HEIC."""
        nonlocal made
        made += 1
        title = f"caption {made} {words(2)}" if caption else None
        if heic is not None and made % 5 == 4:
            return add_msg(s, None, 1, mpath(s, "heic"), heic, title=title)
        if made % 7 == 6:
            return add_msg(s, None, 8, mpath(s, "png"), media.media_bytes("png", i % 5)[0], title=title)
        name = None
        if len(shared_in) < 2 and s[0] not in shared_in:
            shared_in.append(s[0])
            name = shared_name
        return add_msg(s, None, 1, mpath(s, "jpg", name), media.media_bytes("jpg", i % 5)[0], title=title)

    for i in range(1, count + 1):
        s = chat_sessions[rng.randrange(len(chat_sessions))]
        if n_media is not None:
            if _spread(i, n_media, count):
                if i % 4 == 1:
                    add_msg(s, None, 3, mpath(s, "opus"), media.stub_bytes("opus", i))
                else:
                    image(s, i, caption=i % 3 == 0)
                continue
        elif i % 7 == 0:
            image(s, i, caption=i % 21 == 0)
            continue
        elif i % 11 == 0:
            add_msg(s, None, 3, mpath(s, "opus"), media.stub_bytes("opus", i))
            continue
        elif i % 13 == 0:
            add_msg(s, None, 2, mpath(s, "mp4"), media.stub_bytes("mp4", i))
            continue
        elif i % 17 == 0:
            add_msg(s, None, 8, mpath(s, "pdf"), media.stub_bytes("pdf", i))
            continue
        if i % 23 == 0:
            add_msg(s, f"look at this https://example.com/{i} {words(2)}", 7)
        else:
            add_msg(s, words())
    if b.edge_dates:
        s0 = chat_sessions[0]
        day_end = (int(t[0]) // 86400 + 1) * 86400 - 1
        add_msg(s0, "edge: last second of a UTC day", date=day_end + 0.75, why="edge date: last second of a day")
        add_msg(s0, "edge: next day", date=float(day_end + 1), why="edge date: first instant of the next day")
        s1 = chat_sessions[1 % len(chat_sessions)]
        add_msg(s1, "edge: 2001-01-01", date=0.0, why="edge date: exactly 2001-01-01T00:00:00Z")
        add_msg(s1, "edge: before 2001", date=-0.5, why="edge date: half a second before 2001")
    if odd:
        s0 = chat_sessions[0]
        add_msg(s0, "dated before an undated one", why="dated neighbour")
        add_msg(s0, "no date", date=None, why="NULL ZMESSAGEDATE")
        add_msg(s0, "dated before an out-of-range one", why="dated neighbour")
        add_msg(s0, "date out of range", date=OUT_OF_RANGE_DATE, why="ZMESSAGEDATE out of range")
        lone = [len(st.sessions) + 1, 0, f"4479{rng.getrandbits(24):08d}@{USER_DOMAIN}", None, "Undated only", None]
        st.sessions.append(lone)
        add_msg(lone, "undated, alone in its chat", date=None, why="NULL ZMESSAGEDATE, no dated message in the chat")
        first = [len(st.sessions) + 1, 0, f"4478{rng.getrandbits(24):08d}@{USER_DOMAIN}", None, "Undated first", None]
        st.sessions.append(first)
        add_msg(first, "undated before a dated one", date=None, why="NULL ZMESSAGEDATE, dated message after it")
        add_msg(first, "dated after an undated one", why="dated neighbour")
        add_msg(s0, "from me two", from_me=2, why="ZISFROMME 2")
        add_msg(s0, "null from me", from_me=None, why="placeholder")
        st.msgs[-1][5] = None
        st.msgs[-1][10] = "ZISFROMME NULL"
        add_msg(s0, None, 3, mpath(s0, "OPUS"), media.stub_bytes("opus", 1), why="type 3, .OPUS in capitals")
        add_msg(s0, "clip", 1, mpath(s0, "mov"), media.stub_bytes("mov", 1), why="type 1 with a .mov path")
        add_msg(s0, "   ", why="blank text, no media")
        add_msg(s0, "empty stanza", stanza="", why="ZSTANZAID empty")
        add_msg(next(s for s in st.sessions if s[1] == 2), "status text", why="session type 2")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 9)[0], duration=1.5,
                why="ZMOVIEDURATION real")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 8)[0], placement="not_in_manifest",
                why="media not in manifest")
        add_msg(s0, None, 1, mpath(s0, "jpg"), b"", placement="ok", why="zero-byte media file")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 7)[0], placement="missing_blob",
                why="media blob missing")
        add_msg(s0, "empty path media", 1, "", b"x", why="media row with empty path")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 6)[0], title="   ",
                why="caption of blanks")
        # Mentions: a person's number, a privacy id the store maps, four digits, an
        # unknown number.
        lid_person = next((p for p in people if p[1] != p[0]), people[-1])
        add_msg(s0, f"ping @{people[1][0].split('@')[0]} and @{lid_person[1].split('@')[0]} "
                    f"and @1234 and @99999999999", from_me=0, stanza="MENTIONS-1", why="mentions")
        add_msg(s0, "a link https://example.com/odd", 7, from_me=1, stanza="LINK-7", why="type 7 link preview")
        # A link preview whose text is blank: its preview's title is no message.
        add_msg(s0, "   ", 7, data=b"", title="Example page", from_me=1, stanza="LINK-7-BLANK",
                why="type 7, blank text, titled preview")
        # Chats under a privacy id without a partner name: one the store maps to a phone
        # number that has a push name, one it maps to nothing. Neither is named by digits.
        phone = f"447911122233@{USER_DOMAIN}"
        st.push.append((phone, "Lid Chat Push"))
        mapped = [len(st.sessions) + 1, 0, "300000000000001@lid", phone, None, None]
        unmapped = [len(st.sessions) + 2, 0, "300000000000002@lid", None, None, None]
        st.sessions += [mapped, unmapped]
        add_msg(mapped, "hello from a mapped privacy id", from_me=0, stanza="LID-MAPPED",
                why="unnamed chat under a mapped privacy id")
        add_msg(unmapped, "hello from an unmapped privacy id", from_me=0, stanza="LID-UNMAPPED",
                why="unnamed chat under an unmapped privacy id")

    # ---- a later backup of the phone: messages that arrived after the first backup, then
    # rows that reached the phone late (offline for a while): new keys, dated inside the
    # history the first backup already held. Streams of their own: every row before them
    # is the same with them or without (the older backup leaves them out).
    if not b.before_newer:
        later = random.Random(f"qm-fixture-wa-later:{b.seed}")
        history_start = 700_000_000.0 + (b.seed % 1000) * 3600
        history_end = t[0]
        newer_start = b.first_taken_at - APPLE_EPOCH + 3600.0
        plans = [(newer_start + i * 41.25 + 0.25, "newer message") for i in range(1, opts.get("wa_newer", 0) + 1)]
        n_late = opts.get("wa_late", 0)
        plans += [(history_start + (history_end - history_start) * i / (n_late + 1) + 0.5, "late arrival")
                  for i in range(1, n_late + 1)]
        for when, why in plans:
            session = chat_sessions[later.randrange(len(chat_sessions))]
            fm = 1 if later.random() < 0.4 else 0
            text = f"{why} " + " ".join(later.choice(("hola", "ok", "see", "you", "late")) for _ in range(3))
            st.msgs.append([len(st.msgs) + 1, when, None if fm else session[2], text, 0, fm,
                            session[0], None, None, uuid.UUID(int=later.getrandbits(128)).hex[:20].upper(), why])

    # ---- write the database (optionally with its newest rows only in the log) and the media files
    wal_from = (len(st.msgs) - max(1, len(st.msgs) // 10) + 1) if opts.get("wa_wal") else None
    main, wal_bytes, shm_bytes = _write_db(b.root, st, has_title, has_push, wal_from)
    fid = b.bw.add_file(WA_DOMAIN, CHAT_STORAGE, main)
    wal_section = None
    if wal_from is not None:
        wal_fid = b.bw.add_file(WA_DOMAIN, CHAT_STORAGE + "-wal", wal_bytes)
        shm_fid = b.bw.add_file(WA_DOMAIN, CHAT_STORAGE + "-shm", shm_bytes)
        wal_section = {"relative_path": CHAT_STORAGE + "-wal", "file_id": wal_fid,
                       "shm_relative_path": CHAT_STORAGE + "-shm", "shm_file_id": shm_fid,
                       "first_pk_in_wal": wal_from, "message_rows_in_main_file": wal_from - 1}
    resolved = {}
    for rel, (data, placement) in st.files.items():
        if placement == "ok":
            b.bw.add_file(WA_DOMAIN, rel, data)
            resolved[rel] = bool(data)
        elif placement == "missing_blob":
            b.bw.add_file(WA_DOMAIN, rel, data, write_blob=False)
    return _expected(b, st, fid, resolved, has_title, has_push, wal_section, lid_only)


def _write_db(root: Path, st: _Store, has_title: bool, has_push: bool, wal_from):
    with tempfile.TemporaryDirectory(prefix="qm_fixture_wa_", dir=root) as tmp:
        path = Path(tmp) / CHAT_STORAGE
        con = sqlite3.connect(path, isolation_level=None)
        con.execute("PRAGMA synchronous=OFF")
        con.executescript(SCHEMA + MEDIA_ITEMS.format(title="ZTITLE VARCHAR, " if has_title else "")
                          + (PUSH_NAMES if has_push else ""))
        con.execute("BEGIN")
        con.executemany("INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZSESSIONTYPE, ZCONTACTJID, ZCONTACTIDENTIFIER,"
                        " ZPARTNERNAME, ZGROUPINFO) VALUES (?,4,1,?,?,?,?,?)", st.sessions)
        if has_push:
            con.executemany("INSERT INTO ZWAPROFILEPUSHNAME (Z_ENT, Z_OPT, ZJID, ZPUSHNAME) VALUES (9,1,?,?)", st.push)
        con.executemany("INSERT INTO ZWAGROUPMEMBER (Z_PK, Z_ENT, Z_OPT, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME,"
                        " ZFIRSTNAME, ZISACTIVE) VALUES (?,6,1,?,?,?,?,?)", st.members)

        def write(msgs):
            pks = {m[0] for m in msgs}
            con.executemany("INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZMESSAGEDATE, ZFROMJID, ZTEXT, ZMESSAGETYPE,"
                            " ZISFROMME, ZCHATSESSION, ZGROUPMEMBER, ZMEDIAITEM, ZSTANZAID)"
                            " VALUES (?,8,1,?,?,?,?,?,?,?,?,?)", [m[:10] for m in msgs])
            items = [i for i in st.items if i[1] in pks]
            if has_title:
                con.executemany("INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE,"
                                " ZMOVIEDURATION, ZTITLE) VALUES (?,7,1,?,?,?,?,?)", items)
            else:
                con.executemany("INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE,"
                                " ZMOVIEDURATION) VALUES (?,7,1,?,?,?,?)", [i[:5] for i in items])

        if wal_from is None:
            write(st.msgs)
            con.execute("COMMIT")
            con.close()
            return path.read_bytes(), None, None
        write(st.msgs[:wal_from - 1])
        con.execute("COMMIT")
        wal.start_log(con)
        con.execute("BEGIN")
        write(st.msgs[wal_from - 1:])
        con.execute("COMMIT")
        return wal.close_keeping_log(con, path)


def _expected(b, st: _Store, fid, resolved, has_title, has_push, wal_section, lid_only):
    by_session = {s[0]: s for s in st.sessions}
    item_by_pk = {i[0]: i for i in st.items}
    in_scope, per_session = [], {}
    for row in st.msgs:
        pk, date, from_jid, text, mtype, fm, spk, gm, mpk, stanza, why = row
        s = by_session.get(spk)
        path = item_by_pk[mpk][2] if mpk in item_by_pk else None
        type_ok = (mtype in TEXT_TYPES or (mtype == 3 and _ends(path, AUDIO_EXT))
                   or (mtype == 8 and _ends(path, IMAGE_EXT)))
        if (s is not None and s[1] in (0, 1) and s[2] and type_ok and not _ends(path, VIDEO_EXT)
                and ((text is not None and text.strip(" ") != "") or mpk is not None)):
            in_scope.append(row)
            per_session[spk] = per_session.get(spk, 0) + 1
    # An undated message takes the date of the closest dated message of its
    # chat among those read (the earlier one first), else none: the caller's
    # window start.
    effective = {}
    by_chat = {}
    for row in in_scope:
        by_chat.setdefault(row[6], []).append(row)
    for rows in by_chat.values():
        dated = [(r[0], unix_date(r[1])) for r in rows if unix_date(r[1]) is not None]
        for r in rows:
            if unix_date(r[1]) is not None:
                continue
            before = [d for pk, d in dated if pk < r[0]]
            after = [d for pk, d in dated if pk > r[0]]
            effective[r[0]] = before[-1] if before else (after[0] if after else None)
    in_scope_pks = {r[0] for r in in_scope}
    exp_msgs = None
    if b.full:
        exp_msgs = []
        for pk, date, from_jid, text, mtype, fm, spk, gm, mpk, stanza, why in in_scope:
            unix = unix_date(date)
            title = item_by_pk[mpk][5] if mpk in item_by_pk and has_title else None
            exp_msgs.append({"z_pk": pk, "date": unix, "date_is_current_time": unix is None,
                             "stored_date": date, "effective_date": unix if unix is not None else effective[pk],
                             "from_jid": from_jid, "text": text, "message_type": mtype, "is_from_me": bool(fm),
                             "chat_session": spk, "group_member": gm, "media_item": mpk, "stanza_id": stanza or None,
                             "caption": title if title is not None and title.strip() else None, "odd": why})
    exp_items = []
    for pk, mpk, path, size, duration, title in st.items:
        if mpk not in in_scope_pks or not path:
            continue
        maps = isinstance(duration, int)
        rel = "Message/" + path
        exp_items.append({"z_pk": pk, "message": mpk, "local_path": path, "relative_path": rel, "row_maps": maps,
                          "resolved": bool(maps and resolved.get(rel, False)), "file_size": size,
                          "title": title if has_title and title is not None and title.strip() else None,
                          "file_name": path.rsplit("/", 1)[-1]})
    kept_members = [m for m in st.members if m[2] is not None and m[1] is not None]
    lid_map = {s[2]: s[3] for s in st.sessions
               if isinstance(s[2], str) and s[2].endswith("@lid") and isinstance(s[3], str)
               and s[3].endswith("@" + USER_DOMAIN)}
    names = Counter(i["file_name"] for i in exp_items)
    picker = _picker(st, in_scope, item_by_pk, has_title, has_push, lid_map)
    return {
        "domain": WA_DOMAIN, "relative_path": CHAT_STORAGE, "file_id": fid,
        "schema": {"has_title": has_title, "has_push_names": has_push},
        "wal": wal_section,
        "sessions": [{"z_pk": s[0], "session_type": s[1], "contact_jid": s[2], "partner_name": s[4],
                      "group_info": s[5], "contact_identifier": s[3]}
                     for s in st.sessions if s[1] in (0, 1) and s[2]],
        "lid_map": lid_map,
        "unmapped_lids": lid_only,
        "push_names": sum(1 for j, n in st.push if j is not None and n is not None) if has_push else 0,
        "group_members": {"kept": sum(1 for m in kept_members if plausible_member_jid(m[2])),
                          "skipped_non_jid": sum(1 for m in kept_members if not plausible_member_jid(m[2])),
                          "dropped_rows": sum(1 for m in st.members if m[2] is not None and m[1] is None)},
        "group_member_rows": [{"z_pk": m[0], "chat_session": m[1], "member_jid": m[2],
                               "phone_jid": lid_map.get(m[2]), "contact_name": m[3], "first_name": m[4],
                               "is_active": m[5]} for m in st.members],
        "counts": {"messages": len(in_scope_pks), "per_session": {str(k): v for k, v in sorted(per_session.items())},
                   "media_items": sum(1 for e in exp_items if e["row_maps"]),
                   "media_resolved": sum(1 for e in exp_items if e["resolved"]),
                   "link_previews": sum(1 for r in in_scope if r[4] == 7),
                   "captions": sum(1 for e in exp_items if e["title"] is not None),
                   "undated": sum(1 for r in in_scope if unix_date(r[1]) is None)},
        "shared_file_names": sorted(n for n, k in names.items() if k > 1),
        "picker": picker,
        "messages": exp_msgs,
        "media_items": exp_items,
        "upload": _upload(st, in_scope, effective, item_by_pk, resolved, has_title, has_push, lid_map)
        if b.full else None,
    }


# ---- what a correct transformer makes of a parse without bounds

# The content type of a file name by its extension, as WhatsApp media are sent.
WA_MIME = {
    "jpg": "image/jpeg", "jpeg": "image/jpeg", "png": "image/png", "gif": "image/gif", "bmp": "image/bmp",
    "webp": "image/webp", "heic": "image/heic", "heif": "image/heic", "tif": "image/tiff", "tiff": "image/tiff",
    "avif": "image/avif", "svg": "image/svg+xml", "mp4": "video/mp4", "m4v": "video/mp4", "mov": "video/quicktime",
    "avi": "video/avi", "mkv": "video/x-matroska", "webm": "video/webm", "3gp": "video/3gpp", "3gpp": "video/3gpp",
    "mp3": "audio/mpeg", "aac": "audio/aac", "m4a": "audio/mp4", "ogg": "audio/ogg", "oga": "audio/ogg",
    "opus": "audio/opus", "wav": "audio/wav", "flac": "audio/flac", "amr": "audio/amr",
}
MENTION = re.compile(r"@([0-9]{5,20})")


def wa_mime(name):
    ext = name.rsplit(".", 1)[-1].lower()
    return WA_MIME.get(ext) if ext else None


def _user(jid):
    return jid.split("@", 1)[0]


def _is_lid(jid):
    return jid is not None and "@" in jid and jid.split("@", 1)[1] == "lid"


def _visible(text):
    return text is not None and text.strip() != ""


def _namer(st, has_push, lid_map):
    """How a person and a chat are named, wherever a chat's name is sent or shown:
    (person(jid, numbers), chat_name(session row))."""
    push = {}
    if has_push:
        for jid, name in st.push:
            if jid is not None and name is not None:
                push[jid] = name
    chat_names = {s[2]: s[4] for s in st.sessions if s[1] == 0 and s[2] and s[4]}

    def person(jid, numbers):
        phone = lid_map.get(jid) if _is_lid(jid) else None
        for table, key in ((chat_names, jid), (chat_names, phone), (push, jid), (push, phone)):
            if key is not None and table.get(key):
                return table[key]
        shown = phone or jid
        if numbers and not _is_lid(shown) and _user(shown):
            return _user(shown)
        return "Unknown"

    def chat_name(s):
        if s[4]:
            return s[4]
        return person(s[2], True) if _is_lid(s[2]) else _user(s[2])

    return person, chat_name


def _upload(st, in_scope, effective, item_by_pk, resolved, has_title, has_push, lid_map):
    """Per chat, the records a correct transformer makes of the parse without
    bounds, every found media file staged under its own name. "timestamp" is
    Unix seconds; None means the window start (2001-01-01T00:00:00Z for a
    parse without one)."""
    sessions = [s for s in st.sessions if s[1] in (0, 1) and s[2]]
    members = {m[0]: m for m in st.members
               if m[2] is not None and m[1] is not None and plausible_member_jid(m[2])}
    person, chat_name = _namer(st, has_push, lid_map)
    lids_of = {}
    for lid, phone in lid_map.items():
        lids_of.setdefault(phone, []).append(lid)

    # The name a mention of a number takes: individual chat beats group member beats
    # push name; a mapped privacy id and its phone number are one person.
    mentions = {}

    def put(jid, name):
        keys = [_user(jid)] + ([_user(lid_map[jid])] if jid in lid_map else []) + \
            [_user(lid) for lid in lids_of.get(jid, [])]
        for k in keys:
            mentions[k] = name
    for jid, name in (st.push if has_push else []):
        if jid is not None and name is not None:
            put(jid, name)
    for m in members.values():
        name = m[3] if (m[3] is not None and plausible_display_name(m[3])) else (m[4] if (m[4] is not None and plausible_display_name(m[4])) else None)
        if name is not None:
            put(m[2], name)
    for s in sessions:
        if s[1] == 0 and s[4]:
            put(s[2], s[4])

    def rewrite(text):
        return MENTION.sub(lambda m: "@" + mentions[m.group(1)] if m.group(1) in mentions else m.group(0), text)

    by_session = {}
    for row in in_scope:
        by_session.setdefault(row[6], []).append(row)
    out = []
    for s in sessions:
        rows = by_session.get(s[0])
        if not rows:
            continue
        group = s[1] == 1
        msgs = []
        for pk, date, from_jid, text, mtype, fm, spk, gm, mpk, stanza, why in rows:
            item = None
            if mpk is not None and mtype != 7:
                i = item_by_pk[mpk]
                if i[2] and isinstance(i[4], int):
                    item = i
            staged = item is not None and resolved.get("Message/" + item[2], False)
            name = item[2].rsplit("/", 1)[-1] if staged else None
            mime = wa_mime(name) if staged else None
            eff = 0 if mtype == 7 else mtype
            if mime:
                eff = {"audio": 2, "image": 1, "video": 3}.get(mime.split("/")[0], eff)
            if eff in (3, 8):
                continue
            if fm:
                sender = "Me"
            else:
                sender = None
                mem = members.get(gm) if gm is not None else None
                if mem is not None:
                    sender = mem[3] if (mem[3] is not None and plausible_display_name(mem[3])) else (mem[4] if (mem[4] is not None and plausible_display_name(mem[4])) else None)
                if sender is None and not group and s[4]:
                    sender = s[4]
                if sender is None:
                    jid = mem[2] if group and mem is not None else from_jid
                    sender = person(jid, not (group and jid == s[2])) if jid else "Unknown"
            title = item[5] if item is not None and has_title and item[5] is not None and item[5].strip() else None
            content = text if _visible(text) else (title or "")
            content = rewrite(content)
            if eff in (1, 2) and not staged:
                continue
            if eff == 0 and not staged and not _visible(content):
                continue
            unix = unix_date(date)
            msgs.append({
                "message_id": stanza or str(pk), "sender": sender,
                "timestamp": unix if unix is not None else effective[pk],
                "content": content, "is_from_me": bool(fm),
                "message_type": {1: "image", 2: "audio"}.get(eff, "text"),
                "media_type": {1: "image", 2: "audio"}.get(eff) if staged else None,
                "filename": name, "file_length": item[3] if staged else None,
                "meta": {"sender_name": sender,
                         "group_member_jid": from_jid if gm is not None and from_jid else None,
                         "original_message_type": mtype},
                "z_pk": pk, "odd": why})
        out.append({"chat_id": s[2], "name": chat_name(s), "chat_type": "group" if group else "individual",
                    "messages": msgs})
    return out


def plausible_display_name(name: str) -> bool:
    t = name.strip()
    return bool(t) and not (t.endswith("=") and not any(c.isspace() for c in t))


def _date_text(whole):
    unix = unix_date(whole)
    if unix is None or whole == 0:
        return None
    return dt.datetime.fromtimestamp(unix, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


def _picker(st, in_scope, item_by_pk, has_title, has_push, lid_map):
    """The chat picker's full WhatsApp listing with the window open: every
    individual and group session in Z_PK order with its counts, dates and
    (for groups) active members named as the listing names them."""
    counts, media, dates = {}, {}, {}
    _person, chat_name = _namer(st, has_push, lid_map)
    for pk, date, _from, text, mtype, _fm, spk, _gm, mpk, _stanza, _why in in_scope:
        item = item_by_pk.get(mpk)
        # A link preview is sent as its own text: its preview's title is no message.
        title = item[5] if item is not None and has_title and mtype != 7 else None
        if (text is not None and text.strip(" ")) or (title is not None and title.strip(" ")):
            counts[spk] = counts.get(spk, 0) + 1
        whole = sqlite_int(date)
        if whole is not None:
            lo, hi = dates.get(spk, (whole, whole))
            dates[spk] = (min(lo, whole), max(hi, whole))
        if item is not None and item[2]:
            media.setdefault(spk, set()).add(mpk)
    partners = {s[2]: s[4] for s in st.sessions if s[1] == 0 and isinstance(s[2], str) and s[4] and s[4].strip()}
    push = {}
    if has_push:
        for jid, name in st.push:
            if jid is not None and name is not None and name.strip():
                push[jid] = name
    members = {}
    for pk, spk, jid, contact, first, active in sorted(st.members):
        if spk is None or jid is None or active == 0:
            continue
        phone = lid_map.get(jid)
        partner = partners.get(jid)
        digits = lambda v: "".join(c for c in v if "0" <= c <= "9")  # noqa: E731
        phone_like = phone is not None and partner is not None and digits(partner) and digits(partner) == digits(phone)
        name = None
        for candidate, ok in ((contact, contact is not None and plausible_display_name(contact)),
                              (first, first is not None and plausible_display_name(first)),
                              (partner, partner is not None and not phone_like and plausible_display_name(partner)),
                              (push.get(jid), jid in push), (push.get(phone), phone in push),
                              (partner, partner is not None)):
            if ok:
                name = candidate
                break
        identifier = phone or jid
        if plausible_member_jid(identifier):
            members.setdefault(spk, []).append({"name": name, "identifier": identifier})
    out = []
    for s in st.sessions:
        if s[1] not in (0, 1) or not s[2]:
            continue
        lo, hi = dates.get(s[0], (None, None))
        out.append({"chatId": s[2], "displayName": chat_name(s), "identifier": s[2],
                    "messageCount": counts.get(s[0], 0), "mediaCount": len(media.get(s[0], ())),
                    "isGroup": s[1] == 1, "firstActivity": _date_text(lo), "lastActivity": _date_text(hi),
                    "members": members.get(s[0], []) if s[1] == 1 else []})
    return out
