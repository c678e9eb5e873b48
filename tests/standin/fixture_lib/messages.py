"""Messages databases (the phone's sms.db and the Mac's chat.db) in the
current schema and the older Core Data schema, with the answer a correct
reader must give for every row.

The model here is a list of plain records (handles, chats, messages,
attachments); `write_modern` / `write_legacy` store it, and `Expectation`
works out, from the same records and the reading rules, what the
reader returns and what an upload would carry.
"""

from __future__ import annotations

import random
import sqlite3
import uuid
from dataclasses import dataclass, field
from pathlib import Path

from . import typedstream, wal

APPLE_EPOCH = 978307200
NS = 1_000_000_000
INT32 = (-(1 << 31), (1 << 31) - 1)
INT64 = (-(1 << 63), (1 << 63) - 1)

# (extension, stored MIME type) of the attachments every fixture carries,
# allowed and refused alike. Video types are left out by the reader itself.
ATTACHMENT_KINDS = (
    ("jpg", "image/jpeg"), ("jpeg", "image/jpeg"), ("png", "image/png"), ("heic", "image/heic"),
    ("heif", "image/heif"), ("webp", "image/webp"), ("bmp", "image/bmp"), ("gif", "image/gif"),
    ("tiff", "image/tiff"), ("mp3", "audio/mpeg"), ("wav", "audio/wav"), ("m4a", "audio/x-m4a"),
    ("caf", "audio/x-caf"), ("amr", "audio/amr"), ("aac", "audio/aac"), ("ogg", "audio/ogg"),
    ("opus", "audio/opus"), ("flac", "audio/flac"), ("aif", "audio/aiff"), ("aiff", "audio/aiff"),
    ("aifc", "audio/aiff"), ("webm", "audio/webm"), ("mov", "video/quicktime"), ("mp4", "video/mp4"),
    ("pdf", "application/pdf"), ("vcf", "text/vcard"), ("txt", "text/plain"), ("zip", "application/zip"),
)

ALLOWED_EXT = {"jpg", "jpeg", "png", "bmp", "webp", "heic", "heif", "mp3", "wav", "aac", "ogg", "m4a", "caf",
               "amr", "aif", "aiff", "aifc", "flac", "webm", "opus"}
ALLOWED_MIME = {"image/jpeg", "image/jpg", "image/png", "image/bmp", "image/x-bmp", "image/webp", "image/heic",
                "image/heif", "audio/mpeg", "audio/mp3", "audio/mp4", "audio/m4a", "audio/x-m4a", "audio/aac",
                "audio/x-aac", "audio/wav", "audio/wave", "audio/x-wav", "audio/ogg", "audio/opus", "audio/webm",
                "audio/flac", "audio/x-flac", "audio/aiff", "audio/x-aiff", "audio/amr", "audio/x-caf"}
MIME_BY_EXT = {}
for _mime, _exts in (
        ("image/jpeg", "jpg jpe jpeg"), ("image/png", "png"), ("image/gif", "gif"), ("image/bmp", "bmp"),
        ("image/tiff", "tif tiff"), ("image/svg+xml", "svg"), ("image/x-icon", "ico"), ("image/webp", "webp"),
        ("image/heic", "heic heics"), ("image/heif", "heif"), ("image/avif", "avif"), ("video/mp4", "mp4 m4v"),
        ("video/quicktime", "mov qt"), ("video/x-msvideo", "avi"), ("video/x-matroska", "mkv"),
        ("video/3gpp", "3gp 3gpp"), ("video/3gpp2", "3g2"), ("video/webm", "webm"), ("audio/mpeg", "mp3"),
        ("audio/wav", "wav"), ("audio/mp4", "m4a"), ("audio/x-caf", "caf"), ("audio/aac", "aac"),
        ("audio/ogg", "ogg oga"), ("audio/amr", "amr"), ("audio/aiff", "aif aiff aifc"), ("audio/flac", "flac"),
        ("audio/opus", "opus"), ("application/pdf", "pdf"), ("text/plain", "txt log"), ("text/vcard", "vcf vcard"),
        ("application/zip", "zip")):
    for _e in _exts.split():
        MIME_BY_EXT[_e] = _mime

WORDS = ("hey", "are", "you", "coming", "tonight", "the", "train", "is", "late", "again", "café", "soon",
         "dinner", "at", "seven", "okay", "thanks!", "see", "you", "there", "photos", "from", "the", "trip",
         "call", "me", "when", "free", "🙂", "lunch?", "running", "ten", "minutes", "behind", "naïve", "plan")


@dataclass
class Handle:
    rowid: int
    ident: object              # text, or NULL for the malformed row
    service: str = "iMessage"


@dataclass
class Chat:
    rowid: int
    identifier: object
    display_name: object
    style: object
    members: list              # raw chat_handle_join.handle_id values (ints, or text for malformed rows)
    guid: str = ""
    service: str = "iMessage"


@dataclass
class Attachment:
    rowid: int
    recorded_path: object      # attachment.filename as stored
    transfer_name: object
    mime: object
    total_bytes: object
    ext: str = ""
    data: object = None        # bytes of the file, None when nothing is stored
    content: str = "real"      # real / stub / unavailable
    placement: str = "ok"      # ok, missing_blob, null_file_id, not_in_manifest, wrong_domain, folder, none
    manifest_path: object = None   # relative path listed in Manifest.db (phone)
    file_id: object = None
    guid: str = ""
    odd: str = ""


@dataclass
class Message:
    rowid: int
    guid: object
    text: object
    body: object               # attributedBody
    subject: object
    date: object               # stored value in the schema's own unit
    is_from_me: object
    handle_id: object
    chat_rowid: object         # None: in no chat
    item_type: object = 0
    assoc_type: object = 0
    attachments: list = field(default_factory=list)   # attachment rowids joined to the message
    odd: str = ""              # why the row is here, for odd rows
    deleted_at: object = None  # "Recently Deleted": delete_date; the chat join moves to the recoverable table


class Model:
    def __init__(self):
        self.handles = []
        self.chats = []
        self.attachments = {}
        self.odd_messages = []


def _guid(rng) -> str:
    """An upper-case version-4 UUID (as uuid.UUID(int=..., version=4) writes it, only faster)."""
    n = rng.getrandbits(128)
    n = (n & ~(0xF000 << 64) & ~(0xC000 << 48)) | (0x4000 << 64) | (0x8000 << 48)
    h = "%032X" % n
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


_NW = len(WORDS)


def _text(rng) -> str:
    r = rng.random
    words = [WORDS[int(r() * _NW)] for _ in range(2 + int(r() * 11))]
    if r() < 0.05:
        words.insert(int(r() * len(words)), "\n")
    s = " ".join(words)
    return s[0].upper() + s[1:]


# ------------------------------------------------------------------ building
def make_handles(rng, count: int):
    out = []
    for i in range(count):
        k = i % 4
        if k == 3:
            ident, service = f"friend{i}@example.com", "iMessage"
        elif k == 2 and i % 8 == 2:
            ident, service = f"+4477009{i:05d}"[:13], "SMS"
        else:
            ident, service = f"+1555{(1000000 + i * 7919) % 10000000:07d}", "iMessage"
        out.append(Handle(i + 1, ident, service))
    return out


def make_people(handles, rng, odd: bool):
    """One address-book person for most handles, with the number written the
    various ways people store them. Every third e-mail handle belongs to the
    person of the number just before it, so one person is reached both by a
    number and by an address."""
    people = []
    by_index = {}
    firsts = ("Alice", "Bob", "Chloé", "Dmitri", "Eve", "Farah", "Gus", "Hana")
    lasts = ("Smith", "Nguyen", "O'Brien", "Kowalski", "Durand", "Ito")
    for i, h in enumerate(handles):
        if not isinstance(h.ident, str) or i % 5 == 4:
            continue
        ident = h.ident
        if "@" in ident:
            value = ident.upper() if i % 2 else ident
        elif ident.startswith("+44"):
            value = "0" + ident[3:7] + " " + ident[7:]
        else:
            d = ident[2:]
            value = (f"+1 ({d[:3]}) {d[3:6]}-{d[6:]}", f"({d[:3]}) {d[3:6]}-{d[6:]}", f"{d[:3]}-{d[3:6]}-{d[6:]}",
                     ident)[i % 4]
        style = i % 4
        p = {"first": None, "last": None, "nickname": None, "organization": None, "values": [
            (4 if "@" in value else 3, value)]}
        if style == 0:
            p["first"], p["last"] = firsts[i % len(firsts)], lasts[i % len(lasts)]
        elif style == 1:
            p["first"] = firsts[i % len(firsts)]
        elif style == 2:
            p["organization"] = f"Org {i}"
        else:
            p["nickname"] = f"Nick{i}"
        if "@" in ident and i % 12 == 3 and (i - 1) in by_index:
            by_index[i - 1]["values"].append(p["values"][0])
            continue
        by_index[i] = p
        people.append(p)
    if odd:
        # Two different people sharing the last nine digits make that suffix
        # ambiguous; a person with no name at all contributes nothing.
        people.append({"first": "Ambi", "last": "One", "nickname": None, "organization": None,
                       "values": [(3, "0151 12345678")]})
        people.append({"first": "Ambi", "last": "Two", "nickname": None, "organization": None,
                       "values": [(3, "+43 151 12345678")]})
        people.append({"first": None, "last": None, "nickname": None, "organization": None,
                       "values": [(3, "+1 555 000 0000")]})
    return people


def twin_handles(handles):
    """A second handle row for every tenth US number, on the SMS service: phones
    keep one handle per (identifier, service) and one chat per handle, so the
    same identifier ends up in two chat rows that a chat list folds into one."""
    out = []
    for h in handles:
        if isinstance(h.ident, str) and h.ident.startswith("+1") and h.rowid % 10 == 1:
            out.append(Handle(0, h.ident, "SMS"))
    return out


GROUP_SIZES = (3, 5, 2, 4)


def make_chats(rng, handles, groups=None, twins=()):
    """One chat per handle, one per twin handle, then `groups` group chats
    (default a quarter of the handles) of 3, 5, 2 and 4 members in turn."""
    chats = []
    for h in list(handles) + list(twins):
        chats.append(Chat(len(chats) + 1, h.ident, None, 45, [h.rowid], guid=f"{h.service};-;{h.ident}",
                          service=h.service))
    if groups is None:
        groups = max(1, len(handles) // 4)
    ids = [h.rowid for h in handles]
    for g in range(groups):
        size = min(len(handles), GROUP_SIZES[g % len(GROUP_SIZES)])
        members = sorted(rng.sample(ids, size))
        ident = f"chat{100000000 + rng.getrandbits(30)}"
        chats.append(Chat(len(chats) + 1, ident, f"Group {g + 1}" if g % 2 == 0 else None, 43, members,
                          guid=f"iMessage;+;{ident}"))
    return chats


def attachment_paths(kind: str, guid: str, name: str, rowid: int):
    """(recorded path as stored in the database, path relative to the device/home root)."""
    a = f"{rowid * 7 % 256:02x}"
    b = f"{rowid % 100:02d}"
    if kind == "phone":
        rel = f"Library/SMS/Attachments/{a}/{b}/{guid}/{name}"
    else:
        rel = f"Library/Messages/Attachments/{a}/{b}/{guid}/{name}"
    return "~/" + rel, rel


# ----------------------------------------------------------------- schema SQL
MODERN_SCHEMA = """
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT, country TEXT, service TEXT,
    uncanonicalized_id TEXT, person_centric_id TEXT);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style INTEGER, state INTEGER,
    account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT,
    account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,
    group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, replace INTEGER DEFAULT 0,
    service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB,
    version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT,
    error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,
    is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0,
    is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
    is_sent INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0,
    other_handle INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0,
    associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT,
    payload_data BLOB, expressive_send_style_id TEXT, thread_originator_guid TEXT, date_edited INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, created_date INTEGER DEFAULT 0,
    start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0,
    is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0,
    is_sticker INTEGER DEFAULT 0, hide_attachment INTEGER DEFAULT 0);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0,
    PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id, UNIQUE(chat_id, handle_id));
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER, UNIQUE(message_id, attachment_id));
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
"""

# iOS 16 and later: a message the user deleted keeps its row, leaves
# chat_message_join and is listed here until it is purged ("Recently Deleted").
RECOVERABLE_SCHEMA = """
CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
    message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER,
    ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0));
"""

# The older Core Data shape. Z_PK deliberately differs from ZROWID (by the
# offset below) so a reader that reads or joins on the wrong column shows it;
# ZROWID carries the ids the reader returns and the join tables refer to.
LEGACY_PK_OFFSET = 100000
LEGACY_SCHEMA = """
CREATE TABLE ZHANDLE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZROWID INTEGER, ZUNIQUEID VARCHAR,
    ZSERVICE VARCHAR, ZCOUNTRY VARCHAR);
CREATE TABLE ZCHAT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZROWID INTEGER, ZSTYLE INTEGER,
    ZCHATIDENTIFIER VARCHAR, ZDISPLAYNAME VARCHAR, ZGUID VARCHAR, ZSERVICENAME VARCHAR);
CREATE TABLE ZMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZROWID INTEGER, ZDATE INTEGER,
    ZTEXT VARCHAR, ZATTRIBUTEDBODY BLOB, ZSUBJECT VARCHAR, ZISFROMME INTEGER, ZHANDLEID INTEGER,
    ZITEMTYPE INTEGER, ZASSOCIATEDMESSAGETYPE INTEGER, ZSERVICE VARCHAR, ZISREAD INTEGER);
CREATE TABLE ZATTACHMENT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZROWID INTEGER,
    ZFILENAME VARCHAR, ZTRANSFERNAME VARCHAR, ZTOTALBYTES INTEGER, ZMIMETYPE VARCHAR, ZGUID VARCHAR);
CREATE TABLE ZCHATMESSAGEJOIN (Z_PK INTEGER PRIMARY KEY, ZCHAT INTEGER, ZMESSAGE INTEGER);
CREATE TABLE ZCHATHANDLEJOIN (Z_PK INTEGER PRIMARY KEY, ZCHAT INTEGER, ZHANDLE);
CREATE TABLE ZMESSAGEATTACHMENTJOIN (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZATTACHMENT INTEGER);
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE INDEX ZMESSAGE_ZROWID ON ZMESSAGE(ZROWID);
"""


class DbWriter:
    """Streams a model into one schema. Everything goes in one transaction
    with executemany, so a million messages is a matter of seconds.

    With `recoverable` the modern schema gains chat_recoverable_message_join.
    With `wal_from` (a message rowid) the rows up to that message are committed
    to the main file and the rest only to a write-ahead log, as a phone leaves
    its newest rows; `close` then returns the bytes of the main file, the log
    and the shared-memory file as they were before the connection closed.
    `before_wal` is called (with no argument) just before the switch, so the
    caller can write the rows that belong in the main file."""

    BATCH = 20000

    def __init__(self, path: Path, schema: str, recoverable: bool = False, wal_from=None, before_wal=None):
        self.schema = schema
        self.path = path
        path.parent.mkdir(parents=True, exist_ok=True)
        for suffix in ("", "-wal", "-shm", "-journal"):
            q = Path(str(path) + suffix)
            if q.exists():
                q.unlink()
        self.con = sqlite3.connect(path, isolation_level=None)
        self.con.execute("PRAGMA journal_mode=DELETE")
        self.con.execute("PRAGMA synchronous=OFF")
        self.con.executescript(MODERN_SCHEMA if schema == "modern" else LEGACY_SCHEMA)
        if recoverable:
            if schema != "modern":
                raise ValueError("the recoverable-message table belongs to the current schema")
            self.con.executescript(RECOVERABLE_SCHEMA)
        self.con.execute("BEGIN")
        if schema == "legacy":
            self.con.executemany("INSERT INTO Z_PRIMARYKEY VALUES (?,?,0,0)",
                                 [(2, "Handle"), (3, "Chat"), (4, "Attachment"), (5, "Message")])
        self.msgs, self.cmj, self.maj, self.crj = [], [], [], []
        self.join_pk = {"cmj": 0, "maj": 0, "chj": 0}
        self.wal_from = wal_from
        self.before_wal = before_wal
        self.in_wal = False

    def _switch_to_wal(self):
        self.flush()
        if self.before_wal:
            self.before_wal()
        self.con.execute("COMMIT")
        wal.start_log(self.con)
        self.con.execute("BEGIN")
        self.in_wal = True

    @staticmethod
    def _pk(rowid):
        return rowid + LEGACY_PK_OFFSET

    def handles(self, handles):
        if self.schema == "modern":
            self.con.executemany("INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id) VALUES (?,?,?,?,?)",
                                 [(h.rowid, h.ident, "us", h.service, h.ident) for h in handles])
        else:
            self.con.executemany("INSERT INTO ZHANDLE (Z_PK, Z_ENT, Z_OPT, ZROWID, ZUNIQUEID, ZSERVICE) VALUES (?,?,?,?,?,?)",
                                 [(self._pk(h.rowid), 2, 1, h.rowid, h.ident, h.service) for h in handles])

    def chats(self, chats):
        for c in chats:
            if self.schema == "modern":
                self.con.execute("INSERT INTO chat (ROWID, guid, style, state, chat_identifier, service_name, display_name)"
                                 " VALUES (?,?,?,3,?,?,?)", (c.rowid, c.guid, c.style, c.identifier, c.service,
                                                             c.display_name))
                self.con.executemany("INSERT INTO chat_handle_join VALUES (?,?)", [(c.rowid, m) for m in c.members])
            else:
                self.con.execute("INSERT INTO ZCHAT (Z_PK, Z_ENT, Z_OPT, ZROWID, ZSTYLE, ZCHATIDENTIFIER, ZDISPLAYNAME,"
                                 " ZGUID, ZSERVICENAME) VALUES (?,3,1,?,?,?,?,?,?)",
                                 (self._pk(c.rowid), c.rowid, c.style, c.identifier, c.display_name, c.guid, c.service))
                for m in c.members:
                    self.join_pk["chj"] += 1
                    self.con.execute("INSERT INTO ZCHATHANDLEJOIN VALUES (?,?,?)",
                                     (self.join_pk["chj"], c.rowid, m))

    def attachments(self, atts):
        if self.schema == "modern":
            self.con.executemany(
                "INSERT INTO attachment (ROWID, guid, created_date, filename, uti, mime_type, transfer_state,"
                " is_outgoing, transfer_name, total_bytes) VALUES (?,?,?,?,?,?,5,0,?,?)",
                [(a.rowid, a.guid, 0, a.recorded_path, None, a.mime, a.transfer_name, a.total_bytes) for a in atts])
        else:
            self.con.executemany(
                "INSERT INTO ZATTACHMENT (Z_PK, Z_ENT, Z_OPT, ZROWID, ZFILENAME, ZTRANSFERNAME, ZTOTALBYTES, ZMIMETYPE,"
                " ZGUID) VALUES (?,4,1,?,?,?,?,?,?)",
                [(self._pk(a.rowid), a.rowid, a.recorded_path, a.transfer_name, a.total_bytes, a.mime, a.guid)
                 for a in atts])

    def message(self, m: Message):
        if self.wal_from is not None and not self.in_wal and m.rowid >= self.wal_from:
            self._switch_to_wal()
        if self.schema == "modern":
            self.msgs.append((m.rowid, m.guid, m.text, m.handle_id, m.subject, m.body, "iMessage", m.date,
                              m.is_from_me, 1 if m.attachments else 0, m.item_type, m.assoc_type))
            if m.deleted_at is not None:
                self.crj.append((m.chat_rowid, m.rowid, m.deleted_at))
            elif m.chat_rowid is not None:
                self.cmj.append((m.chat_rowid, m.rowid, m.date if isinstance(m.date, int) else 0))
            for a in m.attachments:
                self.maj.append((m.rowid, a))
        else:
            pk = m.rowid
            self.msgs.append((self._pk(m.rowid), 5, 1, m.rowid, m.date, m.text, m.body, m.subject, m.is_from_me,
                              m.handle_id, m.item_type, m.assoc_type, "iMessage"))
            if m.chat_rowid is not None:
                self.join_pk["cmj"] += 1
                self.cmj.append((self.join_pk["cmj"], m.chat_rowid, pk))
            for a in m.attachments:
                self.join_pk["maj"] += 1
                self.maj.append((self.join_pk["maj"], pk, a))
        if len(self.msgs) >= self.BATCH:
            self.flush()

    def flush(self):
        if self.schema == "modern":
            self.con.executemany(
                "INSERT INTO message (ROWID, guid, text, handle_id, subject, attributedBody, service, date, is_from_me,"
                " cache_has_attachments, item_type, associated_message_type, is_finished, is_sent, is_delivered)"
                " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,1,1,1)", self.msgs)
            self.con.executemany("INSERT INTO chat_message_join VALUES (?,?,?)", self.cmj)
            self.con.executemany("INSERT INTO message_attachment_join VALUES (?,?)", self.maj)
            if self.crj:
                self.con.executemany("INSERT INTO chat_recoverable_message_join (chat_id, message_id, delete_date)"
                                     " VALUES (?,?,?)", self.crj)
        else:
            self.con.executemany("INSERT INTO ZMESSAGE (Z_PK, Z_ENT, Z_OPT, ZROWID, ZDATE, ZTEXT, ZATTRIBUTEDBODY,"
                                 " ZSUBJECT, ZISFROMME, ZHANDLEID, ZITEMTYPE, ZASSOCIATEDMESSAGETYPE, ZSERVICE)"
                                 " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", self.msgs)
            self.con.executemany("INSERT INTO ZCHATMESSAGEJOIN VALUES (?,?,?)", self.cmj)
            self.con.executemany("INSERT INTO ZMESSAGEATTACHMENTJOIN VALUES (?,?,?)", self.maj)
        self.msgs, self.cmj, self.maj, self.crj = [], [], [], []

    def raw_join(self, message_rowid, attachment_rowid):
        """A join row pointing at an attachment id that no row has."""
        if self.schema == "modern":
            self.maj.append((message_rowid, attachment_rowid))
        else:
            self.join_pk["maj"] += 1
            self.maj.append((self.join_pk["maj"], message_rowid, attachment_rowid))

    def close(self):
        """Commits and closes. With a write-ahead log, returns (main file, log,
        shared memory) as bytes and leaves those three files on disk."""
        if self.wal_from is not None and not self.in_wal:
            self._switch_to_wal()
        self.flush()
        self.con.execute("COMMIT")
        if not self.in_wal:
            self.con.close()
            return None
        files = wal.close_keeping_log(self.con, self.path)
        for suffix, data in zip(wal.SUFFIXES, files):
            Path(str(self.path) + suffix).write_bytes(data)
        return files
