"""Tests of the backup fixture generator: determinism, the manifest layout,
both message schemas read back with the reader's own statements, the odd rows,
and the expected answers written beside each fixture."""

from __future__ import annotations

import hashlib
import json
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from fixture_lib import build_backup, build_mac_home, contacts, media, typedstream  # noqa: E402
from fixture_lib.expect import unix_date  # noqa: E402

# The message statements exactly as the reader runs them, without bounds.
MODERN_MESSAGES = """
SELECT m.ROWID, m.date, m.text, m.attributedBody, m.subject, m.is_from_me, m.handle_id, cmj.chat_id,
       GROUP_CONCAT(maj.attachment_id) as attachment_ids, m.guid
FROM message m
LEFT JOIN chat_message_join cmj ON m.ROWID = cmj.message_id
LEFT JOIN message_attachment_join maj ON m.ROWID = maj.message_id
WHERE m.ROWID > 0
AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)
AND COALESCE(m.item_type, 0) = 0
AND COALESCE(m.associated_message_type, 0) = 0
GROUP BY m.ROWID ORDER BY m.ROWID ASC"""
LEGACY_MESSAGES = """
SELECT ZMESSAGE.ZROWID, ZMESSAGE.ZDATE, ZMESSAGE.ZTEXT, ZMESSAGE.ZATTRIBUTEDBODY, ZMESSAGE.ZSUBJECT,
       ZMESSAGE.ZISFROMME, ZMESSAGE.ZHANDLEID, ZCHATMESSAGEJOIN.ZCHAT,
       GROUP_CONCAT(ZMESSAGEATTACHMENTJOIN.ZATTACHMENT) as attachment_ids, NULL
FROM ZMESSAGE
LEFT JOIN ZCHATMESSAGEJOIN ON ZMESSAGE.ZROWID = ZCHATMESSAGEJOIN.ZMESSAGE
LEFT JOIN ZMESSAGEATTACHMENTJOIN ON ZMESSAGE.ZROWID = ZMESSAGEATTACHMENTJOIN.ZMESSAGE
WHERE ZMESSAGE.ZROWID > 0
AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL)
AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0
AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0
GROUP BY ZMESSAGE.ZROWID ORDER BY ZMESSAGE.ZROWID ASC"""
MODERN_ATTACHMENTS = """
SELECT DISTINCT a.ROWID, a.filename, a.transfer_name, a.total_bytes, a.mime_type
FROM attachment a
INNER JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id
INNER JOIN message m ON maj.message_id = m.ROWID
WHERE m.ROWID > 0
AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL)
AND COALESCE(m.item_type, 0) = 0
AND COALESCE(m.associated_message_type, 0) = 0
AND (a.mime_type IS NULL OR a.mime_type NOT LIKE 'video/%')"""
LEGACY_ATTACHMENTS = """
SELECT DISTINCT ZATTACHMENT.ZROWID, ZATTACHMENT.ZFILENAME, ZATTACHMENT.ZTRANSFERNAME, ZATTACHMENT.ZTOTALBYTES,
       ZATTACHMENT.ZMIMETYPE
FROM ZATTACHMENT
INNER JOIN ZMESSAGEATTACHMENTJOIN ON ZATTACHMENT.ZROWID = ZMESSAGEATTACHMENTJOIN.ZATTACHMENT
INNER JOIN ZMESSAGE ON ZMESSAGEATTACHMENTJOIN.ZMESSAGE = ZMESSAGE.ZROWID
WHERE ZMESSAGE.ZROWID > 0
AND (ZMESSAGE.ZTEXT IS NOT NULL OR ZMESSAGE.ZATTRIBUTEDBODY IS NOT NULL)
AND COALESCE(ZMESSAGE.ZITEMTYPE, 0) = 0
AND COALESCE(ZMESSAGE.ZASSOCIATEDMESSAGETYPE, 0) = 0
AND (ZATTACHMENT.ZMIMETYPE IS NULL OR ZATTACHMENT.ZMIMETYPE NOT LIKE 'video/%')"""
MODERN_CHATS = """SELECT c.ROWID, c.chat_identifier, c.display_name, c.style, GROUP_CONCAT(chj.handle_id) as handle_ids
FROM chat c LEFT JOIN chat_handle_join chj ON c.ROWID = chj.chat_id GROUP BY c.ROWID"""
LEGACY_CHATS = """SELECT ZCHAT.ZROWID, ZCHAT.ZCHATIDENTIFIER, ZCHAT.ZDISPLAYNAME, ZCHAT.ZSTYLE,
GROUP_CONCAT(ZCHATHANDLEJOIN.ZHANDLE) as handle_ids
FROM ZCHAT LEFT JOIN ZCHATHANDLEJOIN ON ZCHAT.ZROWID = ZCHATHANDLEJOIN.ZCHAT GROUP BY ZCHAT.ZROWID"""
CONTENT_TABLES = {
    "modern": ("handle", "chat", "message", "attachment", "chat_message_join", "chat_handle_join",
               "message_attachment_join"),
    "legacy": ("ZHANDLE", "ZCHAT", "ZMESSAGE", "ZATTACHMENT", "ZCHATMESSAGEJOIN", "ZCHATHANDLEJOIN",
               "ZMESSAGEATTACHMENTJOIN"),
}


def read_back(db: Path, schema: str):
    """The messages the reader's statement yields, mapped with the reader's
    type rules: {rowid: (text, unix date, is_from_me, chat_id, attachment ids)}."""
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    out = {}
    for rowid, date, text, body, subject, from_me, handle_id, chat_id, atts, guid in con.execute(
            MODERN_MESSAGES if schema == "modern" else LEGACY_MESSAGES):
        if not (date is None or isinstance(date, int)) or not (text is None or isinstance(text, str)) \
                or not (from_me is None or -(1 << 31) <= from_me < (1 << 31)):
            continue
        if not text:
            decoded = typedstream.expected_text(body) if body is not None else None
            text = decoded if decoded is not None else subject
        ids = [int(x) for x in atts.split(",")] if atts else []
        if not ((text and text.strip()) or ids):
            continue
        out[rowid] = (text, unix_date(date, schema), bool(from_me), chat_id, sorted(ids))
    con.close()
    return out


def content_rows(db: Path, schema: str):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    rows = {t: con.execute(f"SELECT * FROM {t} ORDER BY 1, 2").fetchall() for t in CONTENT_TABLES[schema]}
    con.close()
    return rows


def unix_date_of(rfc3339: str) -> int:
    import datetime as dt
    return int(dt.datetime.fromisoformat(rfc3339).timestamp())


class FixtureCase(unittest.TestCase):
    def tmp(self) -> Path:
        d = Path(tempfile.mkdtemp(prefix="qm_fixture_test_"))
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        return d

    @staticmethod
    def expected(desc):
        return json.loads(Path(desc["expected_json"]).read_text(encoding="utf-8"))


class DeterminismTest(FixtureCase):
    def test_same_seed_same_rows_and_answers(self):
        for kind, schema in (("phone", "modern"), ("phone", "legacy"), ("mac-home", "modern")):
            with self.subTest(kind=kind, schema=schema):
                a = build_backup(self.tmp(), seed=11, messages=60, kind=kind, schema=schema, odd_rows=True)
                b = build_backup(self.tmp(), seed=11, messages=60, kind=kind, schema=schema, odd_rows=True)
                key = "sms_db" if kind == "phone" else "chat_db"
                self.assertEqual(content_rows(Path(a["paths"][key]), schema),
                                 content_rows(Path(b["paths"][key]), schema))
                ea, eb = self.expected(a), self.expected(b)
                for e in (ea, eb):
                    e.pop("paths")
                    if e["backup"]:
                        e["backup"]["discovery"].pop("backupPath")
                self.assertEqual(ea, eb)

    def test_other_seed_other_rows(self):
        a = build_backup(self.tmp(), seed=1, messages=30)
        b = build_backup(self.tmp(), seed=2, messages=30)
        self.assertNotEqual(content_rows(Path(a["paths"]["sms_db"]), "modern")["message"],
                            content_rows(Path(b["paths"]["sms_db"]), "modern")["message"])
        self.assertNotEqual(a["udid"], b["udid"])

    def test_same_seed_same_manifest_and_blobs(self):
        a = build_backup(self.tmp(), seed=4, messages=40, odd_rows=True)
        b = build_backup(self.tmp(), seed=4, messages=40, odd_rows=True)

        def manifest_rows(d):
            con = sqlite3.connect(d["paths"]["manifest_db"])
            rows = con.execute("SELECT fileID, domain, relativePath, flags FROM Files ORDER BY 2, 3").fetchall()
            con.close()
            return rows

        self.assertEqual(manifest_rows(a), manifest_rows(b))
        blobs = lambda d: sorted((p.relative_to(d["root"]).as_posix(), p.read_bytes())  # noqa: E731
                                 for p in Path(d["root"]).glob("??/*") if p.is_file())
        self.assertEqual(blobs(a), blobs(b))


class ManifestTest(FixtureCase):
    LOOKUP = "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1"

    def test_lookup_finds_files_at_hashed_places(self):
        d = build_backup(self.tmp(), seed=3, messages=40, odd_rows=True)
        e = self.expected(d)
        root = Path(d["root"])
        con = sqlite3.connect(d["paths"]["manifest_db"])
        uploadable = next(a for a in e["attachments"] if a["outcome"] == "uploadable")
        cases = [
            ("HomeDomain", "Library/SMS/sms.db", "3d0d7e5fb2ce288813306e4d4636395e047a3d28"),
            ("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb", "31bb7ba8914766d4ba40d6dfb6113c8b614be442"),
            ("MediaDomain", uploadable["relative_path"], uploadable["file_id"]),
        ]
        for domain, rel, want in cases:
            with self.subTest(rel=rel):
                row = con.execute(self.LOOKUP, (domain, rel)).fetchone()
                self.assertIsNotNone(row)
                self.assertEqual(row[0], want)
                self.assertEqual(want, hashlib.sha1(f"{domain}-{rel}".encode()).hexdigest())
                self.assertTrue((root / want[:2] / want).is_file())
        self.assertIsNone(con.execute(self.LOOKUP, ("MediaDomain", "Library/SMS/sms.db")).fetchone())
        con.close()

    def test_odd_manifest_rows(self):
        d = build_backup(self.tmp(), seed=3, messages=20, odd_rows=True)
        e = self.expected(d)
        root = Path(d["root"])
        con = sqlite3.connect(d["paths"]["manifest_db"])
        self.assertGreaterEqual(con.execute("SELECT COUNT(*) FROM Files WHERE fileID IS NULL").fetchone()[0], 2)
        by_odd = {a["placement"]: a for a in e["attachments"] if a["listed"]}
        missing = by_odd["missing_blob"]
        self.assertIsNotNone(con.execute(self.LOOKUP, ("MediaDomain", missing["relative_path"])).fetchone())
        self.assertFalse((root / missing["file_id"][:2] / missing["file_id"]).exists())
        self.assertTrue((root / by_odd["folder"]["file_id"][:2] / by_odd["folder"]["file_id"]).is_dir())
        wrong = by_odd["wrong_domain"]
        self.assertIsNone(con.execute(self.LOOKUP, ("MediaDomain", wrong["relative_path"])).fetchone())
        self.assertIsNotNone(con.execute(self.LOOKUP, ("HomeDomain", wrong["relative_path"])).fetchone())
        con.close()

    def test_discovery_and_completeness_files(self):
        d = build_backup(self.tmp(), seed=8, messages=30, udid="00008110-001A2B3C4D5E801E")
        e = self.expected(d)
        root = Path(d["root"])
        self.assertEqual(root.name, "00008110-001A2B3C4D5E801E")
        info = (root / "Info.plist").read_bytes()
        self.assertTrue(info.startswith(b"<?xml"))
        self.assertIn(b"<key>Device Name</key>", info)
        self.assertIn(e["backup"]["device_name"].encode(), info)
        for name in ("Status.plist", "Manifest.plist"):
            self.assertTrue((root / name).read_bytes().startswith(b"bplist00"))
        mtime = int((root / "Manifest.db").stat().st_mtime)
        import datetime as dt
        self.assertEqual(dt.datetime.fromtimestamp(mtime, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00"),
                         e["backup"]["taken_at"])
        c = e["backup"]["completeness"]
        self.assertTrue(c["complete"])
        self.assertEqual(c["sampleSize"], c["samplePresent"])
        self.assertEqual(e["backup"]["discovery"]["udid"], "00008110-001A2B3C4D5E801E")
        con = sqlite3.connect(d["paths"]["manifest_db"])
        self.assertEqual(con.execute("SELECT COUNT(*) FROM Files WHERE flags = 1").fetchone()[0], c["expectedFiles"])
        self.assertGreater(con.execute("SELECT COUNT(*) FROM Files WHERE flags = 2").fetchone()[0], 0)
        con.close()

    def test_completeness_cases(self):
        # (filler files, missing blobs, complete?): the sample is the first 400
        # fileIDs, and the fixture's own few files sit among them.
        for filler, missing, complete in ((0, 0, True), (120, 1, True), (120, 2, True), (120, 4, False),
                                          (500, 9, False)):
            with self.subTest(filler=filler, missing=missing):
                d = build_backup(self.tmp(), seed=1, messages=5, filler_files=filler, missing_blobs=missing)
                c = self.expected(d)["backup"]["completeness"]
                root = Path(d["root"])
                con = sqlite3.connect(d["paths"]["manifest_db"])
                sample = [r[0] for r in con.execute(
                    "SELECT fileID FROM Files WHERE flags = 1 ORDER BY fileID LIMIT 400")]
                con.close()
                present = sum(1 for f in sample if (root / f[:2] / f).exists())
                self.assertEqual((c["sampleSize"], c["samplePresent"]), (len(sample), present))
                self.assertEqual(c["sampleSize"] - c["samplePresent"], min(missing, c["sampleSize"]))
                self.assertEqual(c["complete"], complete)
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=1, filler_files=1, missing_blobs=2)

    def test_refuses_unsafe_udid_and_foreign_folders(self):
        out = self.tmp()
        for bad in ("../escape", "a/b", ".hidden", "-lead", "x" * 65):
            with self.subTest(udid=bad):
                with self.assertRaises(ValueError):
                    build_backup(out, seed=1, messages=1, udid=bad)
        self.assertEqual(list(out.iterdir()), [])
        (out / "keep").mkdir()
        (out / "keep" / "precious.txt").write_text("x")
        with self.assertRaises(ValueError):
            build_backup(out, seed=1, messages=1, udid="keep")
        self.assertTrue((out / "keep" / "precious.txt").exists())


class SchemaTest(FixtureCase):
    def test_both_schemas_read_back_as_expected(self):
        for kind in ("phone", "mac-home"):
            for schema in ("modern", "legacy"):
                for odd in (False, True):
                    with self.subTest(kind=kind, schema=schema, odd=odd):
                        d = build_backup(self.tmp(), seed=5, messages=80, kind=kind, schema=schema, odd_rows=odd)
                        e = self.expected(d)
                        db = Path(d["paths"]["sms_db" if kind == "phone" else "chat_db"])
                        got = read_back(db, schema)
                        off = e["id_offset"]
                        want = {m["rowid"]: (m["text"], m["date"], m["is_from_me"], m["chat_id"],
                                             sorted(a - off for a in m["attachment_ids"])) for m in e["messages"]}
                        self.assertEqual(got, want)
                        self.assertEqual(e["counts"]["messages"], len(got))
                        per_chat = {}
                        for v in got.values():
                            if v[3] is not None:
                                per_chat[str(v[3])] = per_chat.get(str(v[3]), 0) + 1
                        self.assertEqual(per_chat, e["counts"]["per_chat"])
                        con = sqlite3.connect(db)
                        listed = sorted(r[0] for r in con.execute(
                            MODERN_ATTACHMENTS if schema == "modern" else LEGACY_ATTACHMENTS)
                            if r[3] is None or isinstance(r[3], int))
                        self.assertEqual(listed, sorted(a["rowid"] for a in e["attachments"] if a["listed"]))
                        chats = {}
                        for rowid, ident, name, style, members in con.execute(
                                MODERN_CHATS if schema == "modern" else LEGACY_CHATS):
                            if isinstance(ident, str):
                                ids = [int(x) for x in (members or "").split(",") if x.strip().lstrip("+-").isdigit()]
                                chats[rowid] = (ident, name, style or 0, sorted(ids))
                        con.close()
                        self.assertEqual(chats, {c["rowid"]: (c["chat_identifier"], c["display_name"], c["style"],
                                                              sorted(c["handle_ids"])) for c in e["chats"]})
                        if schema == "legacy":
                            self.assertTrue(all(m["guid"] is None for m in e["messages"]))
                        if kind == "mac-home":
                            self.assertTrue(all(m["id"] == m["rowid"] + 1_000_000_000 for m in e["messages"]))

    def test_dates_follow_the_schema_unit(self):
        for schema, factor in (("modern", 1_000_000_000), ("legacy", 1)):
            with self.subTest(schema=schema):
                d = build_backup(self.tmp(), seed=6, messages=10, schema=schema)
                e = self.expected(d)
                con = sqlite3.connect(d["paths"]["sms_db"])
                table, rowid, date = ("message", "ROWID", "date") if schema == "modern" else ("ZMESSAGE", "ZROWID", "ZDATE")
                stored = dict(con.execute(f"SELECT {rowid}, {date} FROM {table}"))
                con.close()
                for m in e["messages"]:
                    self.assertEqual(m["date"], stored[m["rowid"]] // factor + 978307200)
                    self.assertGreater(m["date"], 1_672_531_200)

    def test_million_scale_parameters_stay_summarised(self):
        d = build_backup(self.tmp(), seed=2, messages=300, expected="summary")
        e = self.expected(d)
        self.assertEqual(e["detail"], "summary")
        self.assertNotIn("messages", e)
        self.assertEqual(sum(e["counts"]["per_conversation"].values()), 300)


class OddRowsTest(FixtureCase):
    def test_odd_rows_are_in_the_database(self):
        d = build_backup(self.tmp(), seed=9, messages=30, odd_rows=True)
        con = sqlite3.connect(d["paths"]["sms_db"])
        q = lambda sql: con.execute(sql).fetchone()[0]  # noqa: E731
        checks = [
            ("handle with NULL id", "SELECT COUNT(*) FROM handle WHERE id IS NULL"),
            ("chat with NULL identifier", "SELECT COUNT(*) FROM chat WHERE chat_identifier IS NULL"),
            ("chat with NULL style", "SELECT COUNT(*) FROM chat WHERE style IS NULL"),
            ("member id that is not a number", "SELECT COUNT(*) FROM chat_handle_join WHERE typeof(handle_id) = 'text'"),
            ("blob in text", "SELECT COUNT(*) FROM message WHERE typeof(text) = 'blob'"),
            ("text in date", "SELECT COUNT(*) FROM message WHERE typeof(date) = 'text'"),
            ("real in date", "SELECT COUNT(*) FROM message WHERE typeof(date) = 'real'"),
            ("NULL date", "SELECT COUNT(*) FROM message WHERE date IS NULL"),
            ("attributedBody only", "SELECT COUNT(*) FROM message WHERE text IS NULL AND attributedBody IS NOT NULL"),
            ("U+FFFC text", "SELECT COUNT(*) FROM message WHERE text = char(65532)"),
            ("duplicate GUIDs", "SELECT COUNT(*) FROM (SELECT guid FROM message GROUP BY guid HAVING COUNT(*) > 1)"),
            ("message without chat",
             "SELECT COUNT(*) FROM message WHERE ROWID NOT IN (SELECT message_id FROM chat_message_join)"),
            ("dangling attachment join",
             "SELECT COUNT(*) FROM message_attachment_join WHERE attachment_id NOT IN (SELECT ROWID FROM attachment)"),
            ("video attachment", "SELECT COUNT(*) FROM attachment WHERE mime_type LIKE 'video/%'"),
            ("NULL attachment path", "SELECT COUNT(*) FROM attachment WHERE filename IS NULL"),
            ("text in total_bytes", "SELECT COUNT(*) FROM attachment WHERE typeof(total_bytes) = 'text'"),
            ("tapback", "SELECT COUNT(*) FROM message WHERE associated_message_type != 0"),
        ]
        for what, sql in checks:
            with self.subTest(what=what):
                self.assertGreaterEqual(q(sql), 1)
        con.close()
        none = build_backup(self.tmp(), seed=9, messages=30)
        con = sqlite3.connect(none["paths"]["sms_db"])
        self.assertEqual(con.execute("SELECT COUNT(*) FROM message WHERE typeof(text) = 'blob'").fetchone()[0], 0)
        con.close()

    def test_odd_rows_without_ordinary_rows(self):
        for kind in ("phone", "mac-home"):
            with self.subTest(kind=kind):
                d = build_backup(self.tmp(), seed=3, messages=0, kind=kind, odd_rows=True)
                e = self.expected(d)
                self.assertGreater(e["counts"]["messages"], 30)
                guids = [m["guid"] for m in e["messages"]]
                self.assertEqual(len(guids) - len(set(guids)), 1)

    def test_expected_outcomes_of_odd_rows(self):
        d = build_backup(self.tmp(), seed=9, messages=30, odd_rows=True)
        e = self.expected(d)
        msgs = {m["odd"]: m for m in e["messages"] if m["odd"]}
        excluded = {x["odd"]: x["reason"] for x in e["excluded_messages"]}
        atts = {a["odd"]: a for a in e["attachments"] if a["odd"]}
        self.assertEqual(msgs["attributedBody only (text NULL)"]["text"], "Archived text only, no plain column")
        if typedstream.realdata_blob("AttributedBodyTextOnly") is not None:
            self.assertEqual(msgs["real attributedBody sample AttributedBodyTextOnly"]["text"], "Noter test")
            # Its declared length runs past its end: the text that is there is the message.
            self.assertEqual(msgs["real attributedBody sample ExtraData"]["text"], "This is parsing")
            self.assertEqual(msgs["real attributedBody sample ExtraData"]["text_source"], "attributedBody")
            self.assertEqual(excluded["real attributedBody sample Blank"], "empty_content")
        self.assertEqual(msgs["NULL date"]["date"], 978307200)
        self.assertEqual(msgs["date of -1 (just before the epoch)"]["date"], 978307199)
        self.assertTrue(msgs["is_from_me 2"]["is_from_me"])
        self.assertFalse(msgs["is_from_me NULL"]["is_from_me"])
        self.assertEqual(msgs["message in no chat, unknown handle"]["conversation"], "handle_999999")
        self.assertTrue(msgs["U+FFFC text whose only attachment is refused (phantom)"]["upload"]["phantom"])
        self.assertIsNone(msgs["U+FFFC text with an uploadable image"]["upload"]["content"])
        self.assertEqual(len(msgs["U+FFFC text with an uploadable image"]["upload"]["attachments"]), 1)
        self.assertEqual(msgs["message in a chat whose identifier is NULL"]["conversation"],
                         f"chat_{msgs['message in a chat whose identifier is NULL']['chat_id']}")
        self.assertEqual(msgs["message in a second chat sharing chat 1's identifier"]["conversation"],
                         e["chats"][0]["chat_identifier"])
        guid = msgs["duplicate GUID of the first message"]["guid"]
        self.assertEqual(sum(1 for m in e["messages"] if m["guid"] == guid), 2)
        for odd, reason in (("text column holds a blob", "mapping_error"), ("date holds text", "mapping_error"),
                            ("is_from_me wider than 32 bits", "mapping_error"),
                            ("tapback (associated_message_type 2000)", "query_filter"),
                            ("whitespace-only text, no attachments", "empty_content")):
            with self.subTest(odd=odd):
                self.assertEqual(excluded[odd], reason)
        for odd, outcome, reason in (
                ("video/mp4 left out by the reader", "refused", "video_mime_excluded"),
                (".mov without MIME type: listed, refused", "refused", "not_allowed"),
                ("blob missing on disk", "refused", "missing_on_disk"),
                ("manifest fileID NULL", "refused", "not_in_manifest"),
                ("listed in HomeDomain", "refused", "not_in_manifest"),
                ("a folder where the file should be", "refused", "missing_on_disk"),
                ("blank MIME type, derived from .png", "uploadable", None),
                ("octet-stream, refused", "refused", "not_allowed"),
                ("total_bytes holds text", "refused", "row_mapping_error"),
                ("attached to an invisible message", "refused", "no_visible_message")):
            with self.subTest(attachment=odd):
                self.assertEqual((atts[odd]["outcome"], atts[odd]["reason"]), (outcome, reason))
        self.assertEqual(atts["NULL filename and transfer_name"]["filename"],
                         f"attachment_{atts['NULL filename and transfer_name']['rowid']}")
        if e["heic"]["available"]:
            self.assertEqual((atts["MIME derived from .HEIC"]["mime_type"], atts["MIME derived from .HEIC"]["outcome"]),
                             ("image/heic", "uploadable"))
        self.assertIsNone(atts["no extension, no MIME"]["mime_type"])
        self.assertEqual(atts["recorded path with /var/mobile/ prefix"]["relative_path"][:24], "Library/SMS/Attachments/")

    def test_mac_home_layout(self):
        d = build_mac_home(self.tmp(), seed=4, messages=40, odd_rows=True)
        e = self.expected(d)
        home = Path(d["root"])
        self.assertTrue((home / "Library/Messages/chat.db").is_file())
        self.assertTrue((home / "Library/Application Support/AddressBook/AddressBook-v22.abcddb").is_file())
        sources = sorted((home / "Library/Application Support/AddressBook/Sources").iterdir())
        self.assertEqual([(s / "AddressBook-v22.abcddb").is_file() for s in sources], [True, False])
        for a in e["attachments"]:
            if a["listed"]:
                with self.subTest(attachment=a["rowid"]):
                    rel = a["relative_path"]
                    path = Path(rel) if rel.startswith("/") else home / rel
                    self.assertEqual(path.is_file(), a["outcome"] != "refused" or a["reason"] == "not_allowed")
        absolute = [a for a in e["attachments"] if a["odd"] == "absolute path, missing"]
        self.assertEqual(absolute[0]["reason"], "missing_on_disk")


class MessageOptionsTest(FixtureCase):
    def test_chosen_attachments_are_all_uploadable_and_sized(self):
        for kind in ("phone", "mac-home"):
            with self.subTest(kind=kind):
                d = build_backup(self.tmp(), seed=21, messages=200, kind=kind, attachments=37,
                                 attachment_bytes=3000, heic_source="none")
                e = self.expected(d)
                ordinary = [a for a in e["attachments"] if not a["odd"]]
                self.assertEqual(len(ordinary), 37)
                self.assertTrue(all(a["outcome"] == "uploadable" for a in ordinary))
                self.assertEqual(e["counts"]["attachments_uploadable"], 37)
                self.assertEqual({a["total_bytes"] for a in ordinary}, {3000})
                root = Path(d["root"])
                for a in ordinary:
                    path = root / a["file_id"][:2] / a["file_id"] if kind == "phone" else root / a["relative_path"]
                    self.assertEqual(path.stat().st_size, 3000)
                # Equal kinds still differ in content, so an upload cannot deduplicate them.
                blobs = [(root / a["file_id"][:2] / a["file_id"]).read_bytes() for a in ordinary] \
                    if kind == "phone" else [(root / a["relative_path"]).read_bytes() for a in ordinary]
                self.assertEqual(len(set(blobs)), len(blobs))
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=0, attachments=3)

    def test_unwritten_attachments(self):
        for kind in ("phone", "mac-home"):
            with self.subTest(kind=kind):
                d = build_backup(self.tmp(), seed=22, messages=240, kind=kind, attachments=20,
                                 unwritten_attachments=4)
                e = self.expected(d)
                lost = [a for a in e["attachments"] if a["placement"] == "missing_blob"]
                self.assertEqual(len(lost), 4)
                self.assertEqual(e["counts"]["attachments_uploadable"], 16)
                root = Path(d["root"])
                for a in lost:
                    self.assertEqual((a["outcome"], a["reason"], a["listed"]), ("refused", "missing_on_disk", True))
                    path = root / a["file_id"][:2] / a["file_id"] if kind == "phone" else root / a["relative_path"]
                    self.assertFalse(path.exists())
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=20, attachments=2, unwritten_attachments=3)

    def test_phone_and_mac_share_guids(self):
        for schema in ("modern", "legacy"):
            with self.subTest(schema=schema):
                kw = dict(seed=23, messages=90, schema=schema, odd_rows=True, edge_dates=True)
                phone = build_backup(self.tmp(), **kw)
                mac = build_mac_home(self.tmp(), **kw)
                key = {"modern": ("message", "ROWID", "guid"), "legacy": ("ZMESSAGE", "ZROWID", "ZMESSAGE.Z_PK")}[schema]
                rows = []
                for d, db in ((phone, "sms_db"), (mac, "chat_db")):
                    con = sqlite3.connect(d["paths"][db])
                    rows.append(dict(con.execute(f"SELECT {key[1]}, {key[2]} FROM {key[0]}")))
                    con.close()
                # The Mac has one odd row more (an absolute path), the last one.
                self.assertEqual(len(rows[1]), len(rows[0]) + 1)
                self.assertEqual(rows[0], {k: v for k, v in rows[1].items() if k in rows[0]})
                if schema == "modern":
                    self.assertEqual(phone["guids"], mac["guids"][:len(phone["guids"])])

    def test_mac_only_messages(self):
        for odd in (False, True):
            with self.subTest(odd_rows=odd):
                kw = dict(seed=25, messages=120, odd_rows=odd, heic_source="none")
                phone = self.expected(build_backup(self.tmp(), **kw))
                d = build_mac_home(self.tmp(), mac_only_messages=50, **kw)
                mac = self.expected(d)
                shared = {m["rowid"]: (m["guid"], m["conversation"], m["date"]) for m in phone["messages"]}
                extra = [m for m in mac["messages"] if m["rowid"] not in shared]
                # Every phone row is on the Mac as it is on the phone; the others follow them.
                self.assertEqual({m["rowid"]: (m["guid"], m["conversation"], m["date"]) for m in mac["messages"]
                                  if m["rowid"] in shared}, shared)
                self.assertEqual(len(extra), 50 + odd)   # with odd rows the Mac has one of its own
                mine = [m for m in extra if not m["odd"]]
                self.assertEqual(len(mine), 50)
                self.assertGreater(min(m["rowid"] for m in mine), max(shared))
                self.assertEqual(len({m["conversation"] for m in mine}), 2)
                phone_chats = {c["chat_identifier"] for c in phone["chats"]}
                self.assertFalse({m["conversation"] for m in mine} & phone_chats)
                guids = {m["guid"] for m in mine}
                self.assertEqual(len(guids), 50)
                self.assertFalse(guids & {g for g, _, _ in shared.values()})
                dates = [m["date"] for m in phone["messages"] if not m["odd"]]
                self.assertTrue(all(min(dates) <= m["date"] <= max(dates) for m in mine))
                photos = [a for m in mine for a in m["upload"]["attachments"]]
                self.assertEqual(len(photos), 4)
                con = sqlite3.connect(d["paths"]["chat_db"])
                rows = dict(con.execute("SELECT ROWID, guid FROM message"))
                con.close()
                self.assertEqual({m["rowid"]: m["guid"] for m in mine}, {r: g for r, g in rows.items()
                                                                       if r in {m["rowid"] for m in mine}})
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=20, mac_only_messages=5)

    def test_later_backup_and_a_mac_store_each_lacking_the_others_messages(self):
        kw = dict(seed=26, messages=120, chats=5, attachments=0, heic_source="none", newer=8)
        wa = dict(with_whatsapp=True, wa_messages=60, wa_chats=3, wa_media=0, wa_newer=4, wa_late=5)
        first = self.expected(build_backup(self.tmp(), before_newer=True, **kw, **wa))
        later = self.expected(build_backup(self.tmp(), **kw, **wa))
        mac = self.expected(build_mac_home(self.tmp(), mac_lacks=9, mac_extra=6, **kw))
        by = lambda e: {m["guid"]: m for m in e["messages"]}
        f, l, m = by(first), by(later), by(mac)
        # The later backup: every row of the first as it was, then the newer ones, dated
        # after the first backup was made and before the later one.
        self.assertEqual({g: l[g] for g in f}, f)
        newer = [l[g] for g in l if g not in f]
        self.assertEqual(len(newer), 8)
        first_taken = unix_date_of(first["backup"]["taken_at"])
        later_taken = unix_date_of(later["backup"]["taken_at"])
        self.assertTrue(all(first_taken < x["date"] < later_taken for x in newer))
        self.assertTrue(all(x["date"] < first_taken for x in f.values()))
        # The Mac: the later backup's messages but some, and some of its own in its chats.
        lacked = set(l) - set(m)
        extra = [m[g] for g in m if g not in l]
        self.assertTrue(7 <= len(lacked) <= 9, len(lacked))
        self.assertEqual(len(extra), 6)
        chats = {x["conversation"] for x in l.values()}
        self.assertTrue(all(x["conversation"] in chats for x in extra))
        # WhatsApp: the newer rows after the first backup, the late ones dated inside its
        # history with the highest keys.
        wf = {x["stanza_id"]: x for x in first["whatsapp"]["messages"]}
        wl = {x["stanza_id"]: x for x in later["whatsapp"]["messages"]}
        self.assertEqual({k: wl[k] for k in wf}, wf)
        added = [wl[k] for k in wl if k not in wf]
        late = [x for x in added if x["odd"] == "late arrival"]
        self.assertEqual((len(added), len(late)), (9, 5))
        dates = [x["date"] for x in wf.values()]
        self.assertTrue(all(min(dates) < x["date"] < max(dates) for x in late))
        self.assertEqual(sorted(x["z_pk"] for x in late)[0], max(x["z_pk"] for x in added) - 4)
        self.assertTrue(all(x["date"] > first_taken for x in added if x not in late))

    def test_late_messages_of_a_later_backup(self):
        kw = dict(seed=27, messages=120, chats=5, attachments=0, heic_source="none", newer=4)
        first = self.expected(build_backup(self.tmp(), before_newer=True, late=6, **kw))
        later = self.expected(build_backup(self.tmp(), late=6, **kw))
        f = {m["guid"]: m for m in first["messages"]}
        l = {m["guid"]: m for m in later["messages"]}
        self.assertEqual({g: l[g] for g in f}, f)
        late = [m for g, m in l.items() if g not in f and m["odd"] == "late arrival"]
        self.assertEqual(len(late), 6)
        # Rows after every other, dated inside the history the first backup held.
        self.assertEqual(min(m["rowid"] for m in late), max(m["rowid"] for m in l.values()) - 5)
        dates = [m["date"] for m in f.values()]
        self.assertTrue(all(min(dates) < m["date"] < max(dates) for m in late))
        self.assertTrue(all(not m["upload"]["phantom"] for m in late))
        self.assertEqual(later["options"]["late"], 6)
        with self.assertRaises(ValueError):
            build_mac_home(self.tmp(), seed=27, messages=20, late=2)

    def test_recently_deleted(self):
        d = build_backup(self.tmp(), seed=24, messages=120, recently_deleted=5, attachments=120)
        e = self.expected(d)
        con = sqlite3.connect(d["paths"]["sms_db"])
        deleted = sorted(con.execute("SELECT message_id, chat_id FROM chat_recoverable_message_join"))
        self.assertEqual(deleted, sorted((m["rowid"], m["chat_id"]) for m in e["recently_deleted"]["messages"]))
        self.assertEqual(len(deleted), 5)
        ids = [r for r, _ in deleted]
        marks = ",".join("?" * len(ids))
        self.assertEqual(con.execute(f"SELECT COUNT(*) FROM chat_message_join WHERE message_id IN ({marks})", ids)
                         .fetchone()[0], 0)
        self.assertEqual(con.execute(f"SELECT COUNT(*) FROM message WHERE ROWID IN ({marks})", ids).fetchone()[0], 5)
        # The plain all-chats read still returns them, without a chat.
        got = {r[0]: r[7] for r in con.execute(MODERN_MESSAGES)}
        con.close()
        self.assertTrue(all(got[r] is None for r in ids))
        excluded = {x["rowid"]: x["reason"] for x in e["excluded_messages"]}
        self.assertTrue(all(excluded[r] == "recently_deleted" for r in ids))
        self.assertEqual(e["counts"]["messages"], 115)
        self.assertFalse(set(ids) & {m["rowid"] for m in e["messages"]})
        gone = {a["rowid"]: a for a in e["attachments"] if a["reason"] == "recently_deleted"}
        self.assertEqual(len(gone), 5)          # one attachment per message here
        self.assertTrue(all(not a["listed"] for a in gone.values()))
        for count, present in ((None, False), (0, True)):
            with self.subTest(recently_deleted=count):
                d = build_backup(self.tmp(), seed=24, messages=30, recently_deleted=count)
                con = sqlite3.connect(d["paths"]["sms_db"])
                tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                con.close()
                self.assertEqual("chat_recoverable_message_join" in tables, present)
                self.assertEqual(self.expected(d)["counts"]["messages"], 30)
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=10, schema="legacy", recently_deleted=1)

    def test_newest_rows_only_in_the_log(self):
        for kind, schema in (("phone", "modern"), ("phone", "legacy"), ("mac-home", "modern")):
            with self.subTest(kind=kind, schema=schema):
                d = build_backup(self.tmp(), seed=25, messages=200, kind=kind, schema=schema, sms_wal=True,
                                 odd_rows=True)
                e = self.expected(d)
                w = e["sms_wal"]
                self.assertEqual(w["first_rowid_in_wal"], 181)
                main = Path(d["paths"]["sms_db" if kind == "phone" else "chat_db"])
                wal = Path(d["paths"]["sms_db_wal" if kind == "phone" else "chat_db_wal"])
                self.assertGreater(wal.stat().st_size, 0)
                table, rowid = ("message", "ROWID") if schema == "modern" else ("ZMESSAGE", "ZROWID")
                alone = sqlite3.connect(f"file:{main}?immutable=1", uri=True)
                self.assertEqual(alone.execute(f"SELECT COUNT(*), MAX({rowid}) FROM {table}").fetchone(), (180, 180))
                alone.close()
                snap = self.tmp()
                shutil.copy(main, snap / "m.db")
                shutil.copy(wal, snap / "m.db-wal")
                self.assertEqual(len(read_back(snap / "m.db", schema)), e["counts"]["messages"])
                only_main = self.tmp() / "m.db"
                shutil.copy(main, only_main)
                self.assertEqual(len(read_back(only_main, schema)), w["messages_in_main_file"])
                if kind == "phone":
                    con = sqlite3.connect(d["paths"]["manifest_db"])
                    listed = {r[0]: r[1] for r in con.execute(
                        "SELECT relativePath, fileID FROM Files WHERE domain = 'HomeDomain' AND relativePath LIKE "
                        "'Library/SMS/sms.db%'")}
                    con.close()
                    self.assertEqual(set(listed), {"Library/SMS/sms.db", "Library/SMS/sms.db-wal",
                                                   "Library/SMS/sms.db-shm"})
                    self.assertEqual(listed["Library/SMS/sms.db-wal"], e["backup"]["files"]["sms_db_wal"]["file_id"])

    def test_chat_count_groups_and_twins(self):
        d = build_backup(self.tmp(), seed=26, messages=400, chats=60)
        e = self.expected(d)
        con = sqlite3.connect(d["paths"]["sms_db"])
        self.assertEqual(con.execute("SELECT COUNT(*) FROM chat").fetchone()[0], 60)
        sizes = {r[0] for r in con.execute("SELECT COUNT(*) FROM chat_handle_join j JOIN chat c ON c.ROWID = j.chat_id "
                                           "WHERE c.style = 43 GROUP BY j.chat_id")}
        self.assertTrue({3, 5} <= sizes)
        twins = con.execute("SELECT chat_identifier, GROUP_CONCAT(service_name) FROM chat GROUP BY chat_identifier "
                            "HAVING COUNT(*) > 1").fetchall()
        con.close()
        self.assertEqual(len(twins), 2)
        self.assertTrue(all(sorted(s.split(",")) == ["SMS", "iMessage"] for _, s in twins))
        # Both chat rows of a twin carry the same conversation key.
        twin_ids = {ident for ident, _ in twins}
        for m in e["messages"]:
            chat = next(c for c in e["chats"] if c["rowid"] == m["chat_id"])
            self.assertEqual(m["conversation"], chat["chat_identifier"])
        self.assertTrue(twin_ids <= set(e["counts"]["per_conversation"]))
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=5, chats=2)

    def test_one_person_by_number_and_address(self):
        d = build_backup(self.tmp(), seed=27, messages=400)
        names = {}
        for h in self.expected(d)["handles"]:
            if h["contact_name"] != h["id"]:
                names.setdefault(h["contact_name"], set()).add("@" in h["id"])
        self.assertIn({True, False}, list(names.values()))

    def test_edge_dates(self):
        for schema, unit in (("modern", 1_000_000_000), ("legacy", 1)):
            with self.subTest(schema=schema):
                d = build_backup(self.tmp(), seed=28, messages=50, schema=schema, edge_dates=True)
                e = self.expected(d)
                edges = {x["what"]: x for x in e["edge_dates"]}
                self.assertEqual(edges["exactly 2001-01-01T00:00:00Z"]["stored"], 0)
                self.assertEqual(edges["2000-12-31T23:59:50Z"]["unix"], 978307190)
                self.assertEqual(edges["2001-01-01T00:00:10Z, half a second in"]["unix"], 978307210)
                last = edges["last second of a UTC day, half a second in"]
                self.assertEqual(last["date_utc"][11:], "23:59:59+00:00")
                self.assertEqual(edges["first instant of the next UTC day"]["date_utc"][11:], "00:00:00+00:00")
                if schema == "modern":
                    self.assertEqual(last["stored"] % unit, unit // 2)
                con = sqlite3.connect(d["paths"]["sms_db"])
                table, rowid, date = ("message", "ROWID", "date") if schema == "modern" else ("ZMESSAGE", "ZROWID", "ZDATE")
                stored = dict(con.execute(f"SELECT {rowid}, {date} FROM {table}"))
                con.close()
                by_row = {m["rowid"]: m for m in e["messages"]}
                for x in e["edge_dates"]:
                    self.assertEqual(stored[x["rowid"]], x["stored"])
                    self.assertEqual(by_row[x["rowid"]]["date"], x["unix"])


# The chat list's statements (open window, nothing uploaded yet).
ALLOW = ("'image/jpeg','image/jpg','image/png','image/bmp','image/x-bmp','image/webp','image/heic','image/heif',"
         "'audio/mpeg','audio/mp3','audio/wav','audio/x-wav','audio/wave','audio/flac','audio/x-flac','audio/aac',"
         "'audio/x-aac','audio/mp4','audio/m4a','audio/x-m4a','audio/ogg','audio/webm','audio/opus','audio/x-caf',"
         "'audio/amr','audio/aiff','audio/x-aiff'")
EXTS = ("jpg", "jpeg", "png", "bmp", "webp", "heic", "heif", "mp3", "wav", "flac", "aac", "ogg", "webm", "m4a", "opus",
        "caf", "amr", "aiff", "aif", "aifc")
PICKER = {
    "modern": (
        "SELECT cmj.chat_id, COUNT(*), MIN(m.date), MAX(m.date) FROM message m CROSS JOIN chat_message_join cmj "
        "ON cmj.message_id = m.ROWID WHERE COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type, 0) = 0"
        " AND ((m.text IS NOT NULL AND trim(replace(m.text, char(65532), '')) != '') OR (m.attributedBody IS NOT NULL"
        " AND NOT EXISTS (SELECT 1 FROM message_attachment_join maj WHERE maj.message_id = m.ROWID))) GROUP BY 1",
        "SELECT cmj.chat_id, COUNT(DISTINCT a.ROWID), MAX(m.date) FROM message_attachment_join maj CROSS JOIN message m"
        " ON m.ROWID = maj.message_id CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID INNER JOIN attachment"
        " a ON a.ROWID = maj.attachment_id WHERE COALESCE(m.item_type, 0) = 0 AND COALESCE(m.associated_message_type,"
        f" 0) = 0 AND (LOWER(COALESCE(a.mime_type, '')) IN ({ALLOW}) OR "
        + " OR ".join(f"LOWER(COALESCE(a.filename, '')) GLOB '*.{e}'" for e in EXTS) + ") GROUP BY 1"),
    "legacy": (
        "SELECT cmj.ZCHAT, COUNT(*), MIN(m.ZDATE), MAX(m.ZDATE) FROM ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON "
        "m.ZROWID = cmj.ZMESSAGE WHERE COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0) = 0 AND "
        "((m.ZTEXT IS NOT NULL AND trim(replace(m.ZTEXT, char(65532), '')) != '') OR (m.ZATTRIBUTEDBODY IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM ZMESSAGEATTACHMENTJOIN maj WHERE maj.ZMESSAGE = m.ZROWID))) GROUP BY 1",
        "SELECT cmj.ZCHAT, COUNT(DISTINCT za.ZROWID), MAX(m.ZDATE) FROM ZCHATMESSAGEJOIN cmj INNER JOIN ZMESSAGE m ON "
        "m.ZROWID = cmj.ZMESSAGE INNER JOIN ZMESSAGEATTACHMENTJOIN maj ON maj.ZMESSAGE = m.ZROWID INNER JOIN ZATTACHMENT"
        " za ON za.ZROWID = maj.ZATTACHMENT WHERE COALESCE(m.ZITEMTYPE, 0) = 0 AND COALESCE(m.ZASSOCIATEDMESSAGETYPE, 0)"
        f" = 0 AND (LOWER(COALESCE(za.ZMIMETYPE, '')) IN ({ALLOW}) OR "
        + " OR ".join(f"LOWER(COALESCE(za.ZFILENAME, '')) GLOB '*.{e}'" for e in EXTS) + ") GROUP BY 1"),
}


class PickerTest(FixtureCase):
    def test_chat_list_counts_follow_the_listing_statements(self):
        for kind, schema, odd in (("phone", "modern", False), ("phone", "modern", True), ("phone", "legacy", True),
                                  ("mac-home", "modern", True)):
            with self.subTest(kind=kind, schema=schema, odd=odd):
                d = build_backup(self.tmp(), seed=31, messages=500, kind=kind, schema=schema, odd_rows=odd,
                                 edge_dates=True, recently_deleted=3 if schema == "modern" else None, chats=30)
                e = self.expected(d)
                con = sqlite3.connect(d["paths"]["sms_db" if kind == "phone" else "chat_db"])
                msgs = {r[0]: r[1:] for r in con.execute(PICKER[schema][0])}
                media = {r[0]: r[1:] for r in con.execute(PICKER[schema][1])}
                con.close()
                chats = e["picker"]["imessage"]
                self.assertEqual(len({c["chatId"] for c in chats}), len(chats))
                for c in chats:
                    want_count = want_media = 0
                    for rowid in c["chatRowIds"]:
                        row = msgs.get(rowid)
                        ints = row is not None and all(isinstance(v, int) for v in row[1:])
                        if row is not None and ints:
                            want_count += row[0]
                        if rowid in media and isinstance(media[rowid][1], int):
                            want_media += media[rowid][0]
                        if row is not None and not ints:
                            self.assertTrue(c["countRowDropped"])
                    self.assertEqual((c["messageCount"], c["mediaCount"]), (want_count, want_media), c["chatId"])
                # The edge dates surface as first activities (2001-01-01T00:00:00 exactly counts as no date).
                firsts = {c["chatRowIds"][0]: c["firstActivity"] for c in chats}
                self.assertIn("2000-12-31T23:59:50+00:00", firsts.values())
                twins = [c for c in chats if len(c["chatRowIds"]) > 1]
                self.assertTrue(twins)
                groups = [c for c in chats if c["isGroup"]]
                self.assertTrue(any(len(c["members"]) == 5 for c in groups))
                unnamed = [c for c in groups if len(c["members"]) > 3 and not c["displayName"].startswith("Group ")]
                self.assertTrue(unnamed)
                self.assertTrue(all(c["displayName"].endswith(f" +{len(c['members']) - 3} others") for c in unnamed))


    def test_whatsapp_chat_list_follows_the_listing_statements(self):
        kinds = "(m.ZMESSAGETYPE IN (0,1,2,7) OR " + AUDIO + " OR " + IMAGE + ") AND " + VIDEO
        counts = ("SELECT m.ZCHATSESSION, COUNT(*) FILTER (WHERE (m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR "
                  "(m.ZMESSAGETYPE != 7 AND mi.ZTITLE IS NOT NULL AND trim(mi.ZTITLE) != '')), MIN(CAST(m.ZMESSAGEDATE AS INTEGER)), "
                  "MAX(CAST(m.ZMESSAGEDATE AS INTEGER)) FROM ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON "
                  "s.Z_PK = m.ZCHATSESSION LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE " + kinds +
                  " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL) AND "
                  "s.ZSESSIONTYPE IN (0, 1) GROUP BY m.ZCHATSESSION")
        media = ("SELECT m.ZCHATSESSION, COUNT(DISTINCT mi.Z_PK) FROM ZWAMESSAGE m INNER JOIN ZWACHATSESSION s ON "
                 "s.Z_PK = m.ZCHATSESSION INNER JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM WHERE " + kinds +
                 " AND s.ZSESSIONTYPE IN (0, 1) AND mi.ZMEDIALOCALPATH IS NOT NULL AND mi.ZMEDIALOCALPATH != '' "
                 "GROUP BY m.ZCHATSESSION")
        d = build_backup(self.tmp(), seed=32, messages=40, odd_rows=True, edge_dates=True, with_whatsapp=True,
                         wa_messages=400, wa_chats=16)
        w = self.expected(d)["whatsapp"]
        con = sqlite3.connect(Path(d["root"]) / w["file_id"][:2] / w["file_id"])
        got_counts = {r[0]: r[1:] for r in con.execute(counts)}
        got_media = dict(con.execute(media))
        sessions = {jid: pk for pk, jid in con.execute("SELECT Z_PK, ZCONTACTJID FROM ZWACHATSESSION")}
        active = con.execute("SELECT ZCHATSESSION, ZMEMBERJID FROM ZWAGROUPMEMBER WHERE ZCHATSESSION IS NOT NULL AND "
                             "ZMEMBERJID IS NOT NULL AND COALESCE(ZISACTIVE, 1) != 0 ORDER BY Z_PK ASC").fetchall()
        con.close()
        lids = w["lid_map"]
        for c in w["picker"]:
            pk = sessions[c["chatId"]]
            row = got_counts.get(pk, (0, None, None))
            self.assertEqual((c["messageCount"], c["mediaCount"]), (row[0], got_media.get(pk, 0)), c["chatId"])
            if row[2] is not None and 0 != row[2] < (1 << 62):
                self.assertEqual(c["lastActivity"][:4], str(1970 + (row[2] + 978307200) // 31556952)[:4])
            if c["isGroup"]:
                want = [lids.get(j, j) for s, j in active if s == pk]
                self.assertEqual([m["identifier"] for m in c["members"]],
                                 [j for j in want if j.split("@")[0].isdigit()])
        self.assertTrue(any(m["identifier"] in lids.values() for c in w["picker"] for m in c["members"]))
        self.assertTrue(any(m["name"] is None or m["name"].startswith("lidpush") for c in w["picker"]
                            for m in c["members"]))


class AttributedBodyTest(unittest.TestCase):
    def test_builder_matches_a_real_blob(self):
        real = typedstream.realdata_blob("AttributedBodyTextOnly")
        if real is None:
            self.skipTest("real samples not present")
        self.assertEqual(typedstream.build("Noter test"), real)

    def test_expected_text_of_real_samples(self):
        cases = [("AttributedBodyTextOnly", "Noter test"), ("AttributedBodyTextOnly2", "Test 3"),
                 ("WeirdText", "𝖍𝖊𝖑𝖑𝖔 𝖜𝖔𝖗𝖑𝖉"), ("URL", "https://github.com/ReagentX/Logria"),
                 ("MultiPart", "test 1test 2 test 3"), ("Blank", None)]
        for name, want in cases:
            with self.subTest(name=name):
                blob = typedstream.realdata_blob(name)
                if blob is None:
                    self.skipTest("real samples not present")
                self.assertEqual(typedstream.expected_text(blob), want)

    def test_long_and_unicode_texts_round_trip(self):
        for text in ("x" * 300, "line one\nline two", "émoji 🙂 ok", "a" * 40000):
            with self.subTest(n=len(text)):
                self.assertEqual(typedstream.expected_text(typedstream.build(text)), text)
        blob = typedstream.build("y" * 300)
        plus = blob.index(b"+", blob.index(b"NSString") + 8)
        self.assertEqual(blob[plus + 1:plus + 4], b"\x81\x2c\x01")


class ContactsTest(unittest.TestCase):
    D = "5551234567"

    def test_resolution_rules(self):
        D = self.D
        cases = [
            ([(f"+1 {D}", "A"), (D, "B")], [(D, "B"), (f"+1{D}", "A"), (f"1{D}", "A")]),
            ([(D, "B"), (f"+1 ({D[:3]}) {D[3:6]}-{D[6:]}", "A")], [(f"+1{D}", "B")]),
            ([(f"+1{D}", "A")], [(f"tel:+1 ({D[:3]}) {D[3:6]}-{D[6:]}", "A")]),
            ([("0151 12345678", "A"), ("+43 151 12345678", "B")], [("+4915112345678", "+4915112345678")]),
            ([("+44 7700 900123", "A")], [("07700900123", "A")]),
            ([("Alice@Example.COM", "A")], [("alice@example.com", "A"), ("Bob@X.org", "Bob@X.org")]),
            ([("12345678", "A")], [("12345678", "A"), ("0012345678", "0012345678")]),
            ([(f"+1{D}", "")], [(f"+1{D}", f"+1{D}")]),
        ]
        for pairs, lookups in cases:
            r = contacts.Resolver(pairs)
            for handle, want in lookups:
                with self.subTest(pairs=pairs, handle=handle):
                    self.assertEqual(r.resolve(handle), want)

    def test_address_books_hold_the_people(self):
        d = build_backup(Path(tempfile.mkdtemp(prefix="qm_fixture_test_")), seed=2, messages=100)
        self.addCleanup(shutil.rmtree, Path(d["root"]).parent, ignore_errors=True)
        con = sqlite3.connect(d["paths"]["address_book"])
        rows = con.execute("""SELECT mv.value AS identifier, COALESCE(NULLIF(TRIM(COALESCE(p.First, '') || ' ' ||
            COALESCE(p.Last, '')), ''), p.First, p.Last, p.Nickname, p.Organization) AS display_name
            FROM ABMultiValue mv JOIN ABPerson p ON mv.record_id = p.ROWID
            WHERE mv.property IN (3, 4, 5, 100, 101, 102, 103) AND mv.value IS NOT NULL AND mv.value != ''""").fetchall()
        con.close()
        r = contacts.Resolver([(i, n or "") for i, n in rows])
        e = json.loads(Path(d["expected_json"]).read_text())
        named = [h for h in e["handles"] if h["contact_name"] != h["id"]]
        self.assertGreater(len(named), 0)
        for h in e["handles"]:
            self.assertEqual(r.resolve(h["id"]), h["contact_name"])


class MediaTest(unittest.TestCase):
    def test_images_are_well_formed(self):
        png = media.png_bytes(5, 3, (1, 2, 3))
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        pos = 8
        while pos < len(png):
            n, = struct.unpack(">I", png[pos:pos + 4])
            kind, data = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]
            self.assertEqual(struct.unpack(">I", png[pos + 8 + n:pos + 12 + n])[0], zlib.crc32(kind + data))
            if kind == b"IDAT":
                self.assertEqual(len(zlib.decompress(data)), 3 * (1 + 5 * 3))
            pos += 12 + n
        jpg = media.jpeg_bytes(2, 1, [10, 250])
        self.assertEqual((jpg[:2], jpg[-2:]), (b"\xff\xd8", b"\xff\xd9"))
        self.assertEqual(media.gif_bytes(4, 2, [(0, 0, 0)] * 4)[:6], b"GIF89a")
        bmp = media.bmp_bytes(3, 2, (9, 9, 9))
        self.assertEqual(struct.unpack("<I", bmp[2:6])[0], len(bmp))
        webp = media.webp_bytes(3, 3, (255, 1, 2, 3))
        self.assertEqual(struct.unpack("<I", webp[4:8])[0], len(webp) - 8)

    @unittest.skipUnless(shutil.which("djpeg"), "djpeg (libjpeg-turbo-progs) not installed")
    def test_jpeg_decodes_to_the_tile_levels(self):
        jpg = media.jpeg_bytes(2, 1, [10, 250])
        out = subprocess.run(["djpeg", "-pnm"], input=jpg, capture_output=True, check=True).stdout
        pixels = out.split(b"\n", 3)[3]
        self.assertEqual((pixels[0], pixels[8]), (10, 250))

    @unittest.skipUnless(shutil.which("dwebp"), "dwebp (webp) not installed")
    def test_webp_decodes(self):
        with tempfile.TemporaryDirectory() as t:
            src = Path(t) / "a.webp"
            src.write_bytes(media.webp_bytes(4, 2, (255, 200, 100, 50)))
            subprocess.run(["dwebp", str(src), "-ppm", "-o", str(Path(t) / "a.ppm")], capture_output=True, check=True)
            self.assertEqual((Path(t) / "a.ppm").read_bytes()[-3:], bytes((200, 100, 50)))

    def test_padding_keeps_files_decodable(self):
        import io
        import wave
        for ext in ("jpg", "png", "gif", "webp", "wav", "bmp", "tiff", "mp3", "heic"):
            for size in (900, 70_000, 140_001):
                with self.subTest(ext=ext, size=size):
                    data = media.media_bytes(ext, 3)[0] if ext != "heic" else b"\0\0\0\x10ftypheic\0\0\0\0"
                    out = media.pad_to(data, ext, size, "t")
                    self.assertEqual(len(out), size)
                    self.assertNotEqual(out, media.pad_to(data, ext, size, "other seed"))
                    if ext == "png":
                        pos = 8
                        while pos < len(out):
                            n, = struct.unpack(">I", out[pos:pos + 4])
                            body = out[pos + 4:pos + 8 + n]
                            self.assertEqual(struct.unpack(">I", out[pos + 8 + n:pos + 12 + n])[0], zlib.crc32(body))
                            pos += 12 + n
                        self.assertEqual(pos, len(out))
                    elif ext == "wav":
                        with wave.open(io.BytesIO(out)) as w:
                            self.assertEqual(w.getnframes(), 400)
                    elif ext in ("webp", "wav"):
                        self.assertEqual(struct.unpack("<I", out[4:8])[0], size - 8)
                    elif ext == "bmp":
                        self.assertEqual(struct.unpack("<I", out[2:6])[0], size)
                    if ext == "jpg" and shutil.which("djpeg"):
                        pixels = subprocess.run(["djpeg", "-pnm"], input=out, capture_output=True, check=True).stdout
                        self.assertEqual(pixels, subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True,
                                                                check=True).stdout)
                    if ext == "webp" and shutil.which("dwebp"):
                        with tempfile.TemporaryDirectory() as t:
                            (Path(t) / "a.webp").write_bytes(out)
                            subprocess.run(["dwebp", str(Path(t) / "a.webp"), "-ppm", "-o", str(Path(t) / "a.ppm")],
                                           capture_output=True, check=True)
        self.assertEqual(media.pad_to(b"abc", "jpg", 2, 1), b"abc")

    def test_heic_source_is_reported(self):
        data, source = media.heic_bytes(1, "none")
        self.assertEqual((data, source), (None, "none"))
        d = build_backup(Path(tempfile.mkdtemp(prefix="qm_fixture_test_")), seed=1, messages=400,
                         heic_source="none")
        self.addCleanup(shutil.rmtree, Path(d["root"]).parent, ignore_errors=True)
        e = json.loads(Path(d["expected_json"]).read_text())
        self.assertFalse(e["heic"]["available"])
        self.assertFalse(any(a["ext"] in ("heic", "heif") for a in e["attachments"]))


def _like_tests(exts):
    return " OR ".join(f"LOWER(mi.ZMEDIALOCALPATH) LIKE '%.{e}'" for e in exts)


AUDIO = "(m.ZMESSAGETYPE = 3 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + _like_tests(
    ("opus", "m4a", "aac", "mp3", "ogg", "oga", "wav")) + "))"
IMAGE = "(m.ZMESSAGETYPE = 8 AND mi.ZMEDIALOCALPATH IS NOT NULL AND (" + _like_tests(
    ("jpg", "jpeg", "png", "gif", "webp", "heic", "heif")) + "))"
VIDEO = "(mi.ZMEDIALOCALPATH IS NULL OR NOT (" + _like_tests(
    ("mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp")) + "))"
# Type 7 (a text with a link preview) is read as the text it is.
WA_BOUNDS = ("WHERE m.Z_PK > 0 AND (m.ZMESSAGETYPE IN (0,1,2,7) OR " + AUDIO + " OR " + IMAGE + ") AND " + VIDEO)
WA_MESSAGES = ("SELECT m.Z_PK, CAST(m.ZMESSAGEDATE AS INTEGER), m.ZTEXT, m.ZSTANZAID FROM ZWAMESSAGE m "
               "INNER JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION "
               "LEFT JOIN ZWAMEDIAITEM mi ON mi.Z_PK = m.ZMEDIAITEM " + WA_BOUNDS +
               " AND ((m.ZTEXT IS NOT NULL AND trim(m.ZTEXT) != '') OR m.ZMEDIAITEM IS NOT NULL)"
               " AND s.ZSESSIONTYPE IN (0, 1) ORDER BY m.Z_PK ASC")
WA_MEDIA = ("SELECT mi.Z_PK, mi.ZMEDIALOCALPATH, typeof(mi.ZMOVIEDURATION) FROM ZWAMEDIAITEM mi "
            "INNER JOIN ZWAMESSAGE m ON m.ZMEDIAITEM = mi.Z_PK "
            "INNER JOIN ZWACHATSESSION s ON s.Z_PK = m.ZCHATSESSION " + WA_BOUNDS +
            " AND s.ZSESSIONTYPE IN (0, 1) AND mi.ZMEDIALOCALPATH IS NOT NULL AND mi.ZMEDIALOCALPATH != ''")


class WhatsAppAndPhotosTest(FixtureCase):
    def blob(self, d, fid):
        return Path(d["root"]) / fid[:2] / fid

    def test_whatsapp_statements_match_expected(self):
        for odd in (False, True):
            with self.subTest(odd=odd):
                d = build_backup(self.tmp(), seed=12, messages=120, odd_rows=odd, with_whatsapp=True)
                w = self.expected(d)["whatsapp"]
                con = sqlite3.connect(self.blob(d, w["file_id"]))
                rows = con.execute(WA_MESSAGES).fetchall()
                self.assertEqual([r[0] for r in rows], [m["z_pk"] for m in w["messages"]])
                for (pk, date, text, stanza), m in zip(rows, w["messages"]):
                    in_range = date is not None and -9223372036 <= date + 978307200 <= 9223372036
                    self.assertEqual(date + 978307200 if in_range else None, m["date"])
                    self.assertEqual((text, stanza or None), (m["text"], m["stanza_id"]))
                media = sorted(con.execute(WA_MEDIA).fetchall())
                self.assertEqual([(pk, path) for pk, path, _ in media],
                                 [(i["z_pk"], i["local_path"]) for i in w["media_items"]])
                self.assertEqual([t == "integer" for _, _, t in media], [i["row_maps"] for i in w["media_items"]])
                con.close()
                man = sqlite3.connect(d["paths"]["manifest_db"])
                for item in w["media_items"]:
                    row = man.execute("SELECT fileID FROM Files WHERE domain = ? AND relativePath = ?",
                                      (w["domain"], item["relative_path"])).fetchone()
                    found = row is not None and self.blob(d, row[0]).is_file() and self.blob(d, row[0]).stat().st_size > 0
                    self.assertEqual(found and item["row_maps"], item["resolved"])
                man.close()
                if odd:
                    self.assertIn("ZMOVIEDURATION real", [m["odd"] for m in w["messages"]])
                    self.assertEqual(w["group_members"]["skipped_non_jid"], 1)

    def test_whatsapp_options_and_real_shapes(self):
        d = build_backup(self.tmp(), seed=14, messages=40, odd_rows=True, with_whatsapp=True, wa_messages=300,
                         wa_chats=20, wa_media=60, wa_wal=True)
        w = self.expected(d)["whatsapp"]
        snap = self.tmp()
        shutil.copy(self.blob(d, w["file_id"]), snap / "ChatStorage.sqlite")
        shutil.copy(self.blob(d, w["wal"]["file_id"]), snap / "ChatStorage.sqlite-wal")
        con = sqlite3.connect(snap / "ChatStorage.sqlite")
        q = lambda sql: con.execute(sql).fetchall()  # noqa: E731
        self.assertEqual(q("SELECT COUNT(*) FROM ZWACHATSESSION WHERE ZSESSIONTYPE IN (0, 1) AND ZCONTACTJID != ''"
                           " AND ZCONTACTJID IS NOT NULL AND COALESCE(ZPARTNERNAME, '') NOT LIKE 'Undated %'"
                           " AND (ZPARTNERNAME IS NOT NULL OR ZCONTACTJID NOT LIKE '%@lid')")[0][0], 20)
        ordinary = q("SELECT COUNT(*), SUM(ZMEDIAITEM IS NOT NULL) FROM ZWAMESSAGE WHERE Z_PK <= 300")[0]
        self.assertEqual(ordinary, (300, 60))
        # Privacy ids map to phone JIDs; the picker's own statement finds them.
        lids = dict(q("SELECT ZCONTACTJID, ZCONTACTIDENTIFIER FROM ZWACHATSESSION          "
                      "WHERE ZCONTACTJID LIKE '%@lid' AND ZCONTACTIDENTIFIER LIKE '%@s.whatsapp.net'"))
        self.assertTrue(lids)
        self.assertEqual(lids, w["lid_map"])
        members = q("SELECT ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME, ZFIRSTNAME FROM ZWAGROUPMEMBER WHERE ZCHATSESSION "
                    "IS NOT NULL AND ZMEMBERJID IS NOT NULL AND COALESCE(ZISACTIVE, 1) != 0 \r\n"
                    + " " * 19 + "ORDER BY Z_PK ASC")
        rows = w["group_member_rows"]
        self.assertEqual(len(members), sum(1 for m in rows if m["chat_session"] is not None and m["member_jid"]
                                           and m["is_active"] != 0))
        self.assertTrue(any(m["is_active"] == 0 for m in rows) and any(m["is_active"] is None for m in rows))
        self.assertTrue(any(j in lids for _, j, _, _ in members))
        self.assertTrue(w["unmapped_lids"])
        sizes = {r[0] for r in q("SELECT COUNT(*) FROM ZWAGROUPMEMBER GROUP BY ZCHATSESSION")}
        self.assertTrue({3, 5} <= sizes | {s - 1 for s in sizes})
        # Captions, link previews, HEIC, one file name in two chats, both date storage classes.
        self.assertGreater(w["counts"]["captions"], 0)
        self.assertGreater(w["counts"]["link_previews"], 0)
        self.assertEqual(w["shared_file_names"], ["IMG-20230101-WA0001.jpg"])
        shared = [i for i in w["media_items"] if i["file_name"] == "IMG-20230101-WA0001.jpg"]
        chats = {m["chat_session"] for m in w["messages"] if m["media_item"] in {i["z_pk"] for i in shared}}
        self.assertEqual(len(chats), 2)
        if self.expected(d)["heic"]["available"]:
            self.assertTrue(any(i["local_path"].endswith(".heic") and i["resolved"] for i in w["media_items"]))
        self.assertEqual({r[0] for r in q("SELECT DISTINCT typeof(ZMESSAGEDATE) FROM ZWAMESSAGE")},
                         {"real", "integer", "null"})
        con.close()
        # Undated rows: the date of the closest dated message of the chat, the earlier one first.
        by = {m["odd"]: m for m in w["messages"] if m["odd"]}
        pks = {m["z_pk"]: m for m in w["messages"]}
        for odd in ("NULL ZMESSAGEDATE", "ZMESSAGEDATE out of range"):
            m = by[odd]
            self.assertIsNone(m["date"])
            self.assertEqual(m["effective_date"], pks[m["z_pk"] - 1]["date"])
        self.assertIsNone(by["NULL ZMESSAGEDATE, no dated message in the chat"]["effective_date"])
        later = by["NULL ZMESSAGEDATE, dated message after it"]
        self.assertEqual(later["effective_date"], pks[later["z_pk"] + 1]["date"])
        self.assertEqual(w["counts"]["undated"], 4)
        # The main file alone lacks the newest tenth.
        alone = sqlite3.connect(f"file:{self.blob(d, w['file_id'])}?immutable=1", uri=True)
        self.assertEqual(alone.execute("SELECT MAX(Z_PK) FROM ZWAMESSAGE").fetchone()[0],
                         w["wal"]["message_rows_in_main_file"])
        alone.close()
        man = sqlite3.connect(d["paths"]["manifest_db"])
        self.assertEqual(man.execute("SELECT COUNT(*) FROM Files WHERE domain = ? AND relativePath LIKE "
                                     "'ChatStorage.sqlite%'", (w["domain"],)).fetchone()[0], 3)
        man.close()

    def test_whatsapp_upload_section(self):
        d = build_backup(self.tmp(), seed=16, messages=160, odd_rows=True, with_whatsapp=True)
        w = self.expected(d)["whatsapp"]
        up = w["upload"]
        sent = {m["z_pk"]: (c, m) for c in up for m in c["messages"]}
        by = {m["odd"]: m for c in up for m in c["messages"] if m["odd"]}
        # Mentions of known people are named; short and unknown numbers stay.
        self.assertRegex(by["mentions"]["content"], r"^ping @Person 1 and @Person \d+ and @1234 and @99999999999$")
        # A link preview is the text it carries; undated rows take their neighbour's date.
        self.assertEqual(by["type 7 link preview"]["message_type"], "text")
        undated = by["NULL ZMESSAGEDATE"]
        self.assertEqual(undated["timestamp"], sent[undated["z_pk"] - 1][1]["timestamp"])
        self.assertIsNone(by["NULL ZMESSAGEDATE, no dated message in the chat"]["timestamp"])
        # Media records only for files the backup holds; never a video; captions as content.
        resolved = {i["message"]: i for i in w["media_items"] if i["resolved"]}
        for pk, (c, m) in sent.items():
            self.assertEqual(m["filename"] is not None, pk in resolved, m)
            if m["filename"]:
                self.assertEqual(m["file_length"], resolved[pk]["file_size"])
                self.assertEqual(m["filename"], resolved[pk]["file_name"])
            self.assertNotEqual(m["message_type"], "video")
            self.assertEqual(m["meta"]["sender_name"], m["sender"])
        for odd in ("media not in manifest", "zero-byte media file", "media blob missing", "ZMOVIEDURATION real",
                    "blank text, no media", "type 1 with a .mov path"):
            self.assertNotIn(odd, by)
        self.assertEqual(by["type 3, .OPUS in capitals"]["message_type"], "audio")
        # Privacy ids are never shown as numbers: every chat under one has a name.
        for c in up:
            if c["chat_id"].endswith("@lid"):
                self.assertFalse(c["name"].isdigit(), c)
            for m in c["messages"]:
                self.assertFalse(m["sender"].isdigit() and len(m["sender"]) >= 15, m)
        # One chat per session with a message in scope, in session order.
        self.assertEqual([c["chat_id"] for c in up],
                         [s["contact_jid"] for s in w["sessions"] if str(s["z_pk"]) in w["counts"]["per_session"]])

    def test_whatsapp_schema_variants(self):
        for schema, table, column in (("no-title", "ZWAMEDIAITEM", "ZTITLE"),
                                      ("no-push-names", "ZWAPROFILEPUSHNAME", None)):
            with self.subTest(schema=schema):
                d = build_backup(self.tmp(), seed=15, messages=200, with_whatsapp=True, wa_schema=schema)
                w = self.expected(d)["whatsapp"]
                con = sqlite3.connect(self.blob(d, w["file_id"]))
                tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                cols = {r[1] for r in con.execute("PRAGMA table_info(ZWAMEDIAITEM)")}
                con.close()
                if column:
                    self.assertNotIn(column, cols)
                    self.assertEqual(w["counts"]["captions"], 0)
                else:
                    self.assertNotIn(table, tables)
                    self.assertEqual(w["push_names"], 0)
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=10, with_whatsapp=True, wa_schema="other")
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=10, with_whatsapp=True, wa_typo=1)

    def test_photos_with_and_without_log(self):
        for wal in ("frames", "empty", "none"):
            with self.subTest(wal=wal):
                d = build_backup(self.tmp(), seed=13, messages=200, odd_rows=True, with_photos=True, photos_wal=wal)
                p = self.expected(d)["photos"]
                snap = self.tmp()
                shutil.copy(self.blob(d, p["file_id"]), snap / "Photos.sqlite")
                if p["wal_file_id"]:
                    shutil.copy(self.blob(d, p["wal_file_id"]), snap / "Photos.sqlite-wal")
                con = sqlite3.connect(snap / "Photos.sqlite")
                self.assertEqual(con.execute("SELECT COUNT(*) FROM ZASSET").fetchone()[0],
                                 p["rows_with_wal"] if wal == "frames" else p["rows_in_main_file"])
                rows = con.execute("SELECT ZUUID, ZFILENAME FROM ZASSET WHERE ZTRASHEDSTATE = 0 AND ZHIDDEN = 0 "
                                   "AND ZKIND = 0 AND COALESCE(ZVISIBILITYSTATE, 0) = 0 AND COALESCE(ZBUNDLESCOPE, 0) = 0 "
                                   "ORDER BY ZDATECREATED ASC").fetchall()
                con.close()
                self.assertEqual([r[0] for r in rows if r[0] and r[1]], [a["asset_id"] for a in p["assets"]])
                immutable = sqlite3.connect(f"file:{self.blob(d, p['file_id'])}?immutable=1", uri=True)
                self.assertEqual(immutable.execute("SELECT COUNT(*) FROM ZASSET").fetchone()[0], p["rows_in_main_file"])
                immutable.close()
                if wal == "frames":
                    self.assertLess(p["rows_in_main_file"], p["rows_with_wal"])
                root = Path(d["root"])
                man = sqlite3.connect(d["paths"]["manifest_db"])
                for a in p["assets"]:
                    if a["resolved_relative_path"]:
                        fid = man.execute("SELECT fileID FROM Files WHERE domain = 'CameraRollDomain' AND "
                                          "relativePath = ?", (a["resolved_relative_path"],)).fetchone()[0]
                        self.assertTrue((root / fid[:2] / fid).is_file())
                man.close()

    def photos_db(self, d, p):
        snap = self.tmp()
        shutil.copy(self.blob(d, p["file_id"]), snap / "Photos.sqlite")
        if p["wal_file_id"]:
            shutil.copy(self.blob(d, p["wal_file_id"]), snap / "Photos.sqlite-wal")
        return sqlite3.connect(snap / "Photos.sqlite")

    def test_photo_library_columns_and_collections(self):
        d = build_backup(self.tmp(), seed=16, messages=600, odd_rows=True, with_photos=True, photos_large=1)
        p = self.expected(d)["photos"]
        con = self.photos_db(d, p)
        q = lambda sql: con.execute(sql).fetchall()  # noqa: E731
        self.assertEqual({r[0] for r in q("SELECT ZKINDSUBTYPE FROM ZASSET")}, {0, 1, 2, 10})
        self.assertEqual({r[0] for r in q("SELECT typeof(ZDATECREATED) FROM ZASSET")}, {"integer", "real", "null"})
        bursts = q("SELECT ZAVALANCHEUUID, GROUP_CONCAT(ZVISIBILITYSTATE) FROM ZASSET WHERE ZAVALANCHEUUID != '' "
                   "GROUP BY 1")
        self.assertTrue(bursts and all(sorted(v.split(",")) == ["0", "2", "2"] for _, v in bursts))
        self.assertGreater(q("SELECT COUNT(*) FROM ZASSET WHERE ZBUNDLESCOPE != 0")[0][0], 0)
        self.assertGreater(q("SELECT COUNT(*) FROM ZASSET WHERE ZFAVORITE = 1")[0][0], 0)
        self.assertGreater(q("SELECT COUNT(DISTINCT ZHIGHLIGHTBEINGASSETS) FROM ZASSET")[0][0], 5)
        self.assertEqual(dict(q("SELECT Z_NAME, Z_ENT FROM Z_PRIMARYKEY")), p["entities"])
        self.assertEqual(q("SELECT COUNT(*) FROM ZGENERICALBUM a JOIN ZGENERICALBUM f ON a.ZPARENTFOLDER = f.Z_PK "
                           "WHERE a.ZKIND = 4000 AND f.ZKIND = 4000")[0][0], 1)
        self.assertEqual(q("SELECT COUNT(*) FROM ZMEMORY WHERE ZREJECTED = 1 AND ZSUBTITLE IS NULL")[0][0], 1)
        by_title = {c["title"]: c for c in p["collections"]}
        for gone in ("Trashed album", "tempdelete-4F2A", "TempDelete leftovers", "Only in iCloud", "Empty album",
                     "Camera Roll", "Rejected", "Trip | Sep", "Empty folder", " paris "):
            self.assertNotIn(gone, by_title)
        self.assertEqual(by_title["Holidays"]["unavailableCount"], 1)
        self.assertEqual(by_title["Paris 2023"]["parentId"], "folder:11")
        self.assertIsNone(by_title["Beside an album"]["parentId"])
        trips = set(by_title["Trips"]["assetIds"])
        self.assertEqual(trips, set(by_title["Family"]["assetIds"]) | set(by_title["Paris 2023"]["assetIds"]))
        self.assertLess(len(trips), len(by_title["Family"]["assetIds"]) + len(by_title["Paris 2023"]["assetIds"]))
        self.assertIn("Lead space \u00b7  lead", by_title)
        self.assertIn("Blank subtitle", by_title)
        events = [c for c in p["collections"] if c["group"] == "events"]
        self.assertTrue(events and all(c["assetCount"] + c["unavailableCount"] >= 5 for c in events))
        self.assertEqual(by_title["Paris"]["unavailableCount"], 1)     # merged with " paris " and its iCloud photo
        # Album members read back through the join, newest first, in the backup only.
        uuid_of = dict(q("SELECT Z_PK, ZUUID FROM ZASSET"))
        date_of = dict(q("SELECT ZUUID, ZDATECREATED FROM ZASSET"))
        joined = [uuid_of[r[0]] for r in q("SELECT Z_3ASSETS FROM Z_28ASSETS WHERE Z_28ALBUMS = 1")]
        on_device = {a["asset_id"] for a in p["assets"] if a["resolved_relative_path"]}
        want = sorted((u for u in joined if u in on_device), key=lambda u: -date_of[u])
        self.assertEqual(by_title["Holidays"]["assetIds"], want)
        con.close()
        # Files: SHA-256 of each resolved file, twins alike, covers listed.
        man = sqlite3.connect(d["paths"]["manifest_db"])
        for a in p["assets"]:
            if a["resolved_relative_path"]:
                blob = self.blob(d, a["resolved_file_id"]).read_bytes()
                self.assertEqual(hashlib.sha256(blob).hexdigest(), a["sha256"])
                self.assertEqual(len(blob), a["file_size"])
        twins = [a["sha256"] for a in p["assets"] if a["asset_id"] in p["twins"]]
        self.assertEqual(len(twins), 2)
        self.assertEqual(twins[0], twins[1])
        shas = [a["sha256"] for a in p["assets"] if a["sha256"] and a["asset_id"] not in p["twins"]]
        self.assertEqual(len(shas), len(set(shas)))
        for c in p["collections"]:
            if c["coverThumbnailRelativePath"]:
                self.assertEqual(man.execute("SELECT fileID FROM Files WHERE domain = 'CameraRollDomain' AND "
                                             "relativePath = ?", (c["coverThumbnailRelativePath"],)).fetchone()[0],
                                 c["coverThumbnailFileId"])
        man.close()
        kinds = {a["filename"].rsplit(".", 1)[-1]: self.blob(d, a["resolved_file_id"]).read_bytes()
                 for a in p["assets"] if a["resolved_relative_path"]}
        self.assertTrue(kinds["DNG"].startswith(b"II*\0"))
        self.assertEqual(kinds["PNG"][25], 6)          # RGBA
        b = p["breakdown"]
        self.assertEqual((b["total"], b["device"] + b["icloud"]), (len(p["assets"]), b["total"]))
        self.assertGreater(b["icloud"], 0)
        # The 12-megapixel photo: its frame size and its Exif location.
        big = next(a for a in p["assets"] if a["asset_id"] == p["large_photos"][0])
        data = self.blob(d, big["resolved_file_id"]).read_bytes()
        sof = data.index(b"\xff\xc0")
        self.assertEqual(struct.unpack(">HH", data[sof + 5:sof + 9]), (3000, 4000))
        self.assertIn({"latitude": big["latitude"], "longitude": big["longitude"]}, p["planted_coordinates"])
        if shutil.which("vipsheader"):
            out = subprocess.run(["vipsheader", "-a", str(self.blob(d, big["resolved_file_id"]))],
                                 capture_output=True, text=True).stdout
            lat = next(x for x in out.splitlines() if x.startswith("exif-ifd3-GPSLatitude:"))
            from fractions import Fraction
            deg, minutes, sec = (float(Fraction(v)) for v in lat.split(":", 1)[1].split("(")[0].split())
            self.assertAlmostEqual(deg + minutes / 60 + sec / 3600, big["latitude"], places=6)

    def test_photo_library_variants(self):
        for location, opened in (("media", "Media/PhotoData/Photos.sqlite"),
                                 ("library", "Library/PhotoData/Photos.sqlite"),
                                 ("both", "Library/PhotoData/Photos.sqlite"),
                                 ("library-missing", "Media/PhotoData/Photos.sqlite"), ("missing", None)):
            with self.subTest(location=location):
                d = build_backup(self.tmp(), seed=17, messages=100, with_photos=True, photos_location=location)
                p = self.expected(d)["photos"]
                self.assertEqual(p["opened_relative_path"], opened)
                man = sqlite3.connect(d["paths"]["manifest_db"])
                listed = dict(man.execute("SELECT relativePath, fileID FROM Files WHERE domain = 'CameraRollDomain' "
                                          "AND relativePath LIKE '%PhotoData/Photos.sqlite'"))
                man.close()
                self.assertEqual(listed, p["listed"])
                present = [rel for rel, fid in listed.items() if self.blob(d, fid).is_file()]
                self.assertEqual(opened, min(present) if present else None)   # "Library" sorts before "Media"
                self.assertEqual(p["assets"] is None, opened is None)
        for schema in ("name-scan", "no-optional", "no-hidden-kind"):
            with self.subTest(schema=schema):
                d = build_backup(self.tmp(), seed=18, messages=100, with_photos=True, photos_schema=schema,
                                 photos_wal="none")
                p = self.expected(d)["photos"]
                con = sqlite3.connect(self.blob(d, p["file_id"]))
                cols = {r[1] for r in con.execute("PRAGMA table_info(ZASSET)")}
                tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                keys = con.execute("SELECT COUNT(*) FROM Z_PRIMARYKEY").fetchone()[0]
                con.close()
                if schema == "name-scan":
                    self.assertEqual((keys, p["entities"]), (0, {}))
                    self.assertIn("Z_12ASSETS", tables)
                    self.assertEqual(p["album_join"]["table"], "Z_28ASSETS")
                elif schema == "no-optional":
                    self.assertFalse(cols & {"ZLATITUDE", "ZFAVORITE", "ZKINDSUBTYPE", "ZAVALANCHEUUID",
                                             "ZHIGHLIGHTBEINGASSETS", "ZVISIBILITYSTATE", "ZBUNDLESCOPE"})
                    self.assertFalse([c for c in p["collections"] if c["group"] in ("events", "mediaTypes")])
                    self.assertTrue(all(a["latitude"] is None for a in p["assets"]))
                else:
                    self.assertFalse(cols & {"ZHIDDEN", "ZKIND"})
                    self.assertIn('["ZHIDDEN", "ZKIND"]', p["schema_error"])
                    self.assertIsNone(p["assets"])
        with self.assertRaises(ValueError):
            build_backup(self.tmp(), seed=1, messages=10, with_photos=True, photos_location="elsewhere")

    def test_taken_at_text(self):
        from fixture_lib.photos import taken_at_text
        for value, want in ((None, "1970-01-01T00:00:00.000"), (0.0, "1970-01-01T00:00:00.000"),
                            (-3.0, "1970-01-01T00:00:00.000"), (float("nan"), "1970-01-01T00:00:00.000"),
                            (700000000.5, "2023-03-08T20:26:40.500"), (1.25, "2001-01-01T00:00:01.250"),
                            (0.9996, "2001-01-01T00:00:00.999")):
            with self.subTest(value=value):
                self.assertEqual(taken_at_text(value), want)


class CommandLineTest(FixtureCase):
    def run_cli(self, *args):
        return subprocess.run([sys.executable, str(HERE / "gen_backup.py"), *args], capture_output=True, text=True)

    def test_writes_backup_and_expected_file(self):
        out = self.tmp()
        p = self.run_cli("--out", str(out), "--seed", "7", "--messages", "12", "--schema", "legacy", "--odd-rows",
                         "--udid", "FIXTURE-UDID-7")
        self.assertEqual(p.returncode, 0, p.stderr)
        desc = json.loads(p.stdout)
        self.assertEqual(desc["udid"], "FIXTURE-UDID-7")
        self.assertTrue((out / "FIXTURE-UDID-7" / "Manifest.db").is_file())
        e = json.loads((out / "FIXTURE-UDID-7.expected.json").read_text())
        self.assertEqual((e["schema"], e["odd_rows"], e["seed"]), ("legacy", True, 7))

    def test_mac_home_and_bad_arguments(self):
        out = self.tmp()
        p = self.run_cli("--out", str(out), "--kind", "mac-home", "--messages", "5")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue((out / "home" / "Library" / "Messages" / "chat.db").is_file())
        self.assertTrue((out / "home.expected.json").is_file())
        p = self.run_cli("--out", str(out), "--udid", "../../etc")
        self.assertEqual(p.returncode, 2)
        self.assertIn("udid", p.stderr)


if __name__ == "__main__":
    unittest.main()
