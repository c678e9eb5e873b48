"""Assembles a phone backup folder or a Mac home folder and the expected
answers for it."""

from __future__ import annotations

import hashlib
import json
import os
import random
import re
import shutil
from pathlib import Path

from . import contacts, manifest, media, photos, typedstream, whatsapp
from .picker import PickerTally
from .expect import MAC_ID_OFFSET, Expectation, is_allowed, iso, normalize_relative_path, unix_date
from .messages import (APPLE_EPOCH, ATTACHMENT_KINDS, NS, Attachment, Chat, DbWriter, Handle, Message, _guid,
                       _text, attachment_paths, make_chats, make_handles, make_people, twin_handles)

UDID_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9-]{0,63}$")
MARKER = ".quillmark-fixture"
FULL_LIMIT = 50_000
BASE_UNIX = 1_672_531_200          # 2023-01-01T00:00:00Z
SMS_DB = ("HomeDomain", "Library/SMS/sms.db")
ADDRESS_BOOK = ("HomeDomain", "Library/AddressBook/AddressBook.sqlitedb")


def default_udid(seed: int) -> str:
    return hashlib.sha1(f"quillmark-fixture-{seed}".encode()).hexdigest()


def _fresh_dir(path: Path):
    """Creates `path` empty. An existing folder is replaced only when it is
    empty or one this generator made (it holds the marker file)."""
    if path.exists():
        if not path.is_dir():
            raise ValueError(f"{path} exists and is not a folder")
        if any(path.iterdir()) and not (path / MARKER).exists():
            raise ValueError(f"refusing to replace {path}: it was not made by the fixture generator")
        shutil.rmtree(path)
    path.mkdir(parents=True)
    (path / MARKER).write_text("made by tests/standin/gen_backup.py\n")


class Builder:
    def __init__(self, out, seed=1, messages=50, kind="phone", schema="modern", odd_rows=False, udid=None,
                 expected="auto", heic_source="auto", with_whatsapp=False, with_photos=False,
                 photos_wal="frames", filler_files=0, missing_blobs=0, attachments=None, attachment_bytes=0,
                 unwritten_attachments=0, recently_deleted=None, sms_wal=False, chats=None, edge_dates=False,
                 mac_only_messages=0, newer=0, before_newer=False, mac_lacks=0, mac_extra=0, late=0,
                 **more):
        if kind not in ("phone", "mac-home"):
            raise ValueError("kind must be phone or mac-home")
        if schema not in ("modern", "legacy"):
            raise ValueError("schema must be modern or legacy")
        if messages < 0:
            raise ValueError("messages must be 0 or more")
        self.out = Path(out)
        self.seed = seed
        self.n = messages
        self.kind = kind
        self.schema = schema
        self.odd = odd_rows
        self.udid = udid or default_udid(seed)
        if not UDID_RE.match(self.udid):
            raise ValueError("udid may hold only letters, digits and '-' (at most 64)")
        self.full = expected == "full" or (expected == "auto" and messages <= FULL_LIMIT)
        self.rng = random.Random(f"qm-fixture:{seed}")
        # The first backup's time; a later backup of the same phone (newer messages, late
        # WhatsApp rows) is made three hours after it.
        self.first_taken_at = 1_700_000_000 + (seed % 100_000) * 60
        self.taken_at = self.first_taken_at
        self.device_name = f"Fixture iPhone {seed}"
        self.heic_data, self.heic_source = media.heic_bytes(seed, heic_source)
        self.kinds = [k for k in ATTACHMENT_KINDS if self.heic_data is not None or k[0] not in ("heic", "heif")]
        self.attachments = {}
        self.media_cache = {}
        self.odd_rows = []
        self.dangling_join = None
        self.with_whatsapp = with_whatsapp and kind == "phone"
        self.with_photos = with_photos and kind == "phone"
        if photos_wal not in ("frames", "empty", "none"):
            raise ValueError("photos_wal must be frames, empty or none")
        self.photos_wal = photos_wal
        if not 0 <= missing_blobs <= filler_files:
            raise ValueError("missing_blobs must lie between 0 and filler_files")
        self.filler_files, self.missing_blobs = filler_files, missing_blobs
        if attachments is not None and attachments < 0:
            raise ValueError("attachments must be 0 or more")
        if attachments and not messages:
            raise ValueError("attachments need messages to carry them")
        if attachment_bytes < 0:
            raise ValueError("attachment_bytes must be 0 or more")
        self.n_attachments, self.attachment_bytes = attachments, attachment_bytes
        planned = attachments if attachments is not None else self.n // max(12, self.n // 2000)
        if not 0 <= unwritten_attachments <= planned:
            raise ValueError(f"unwritten_attachments must lie between 0 and the {planned} ordinary attachments")
        self.unwritten = unwritten_attachments
        self.planned_attachments = planned
        if recently_deleted is not None:
            if schema != "modern":
                raise ValueError("recently_deleted needs the modern schema (the table came with iOS 16)")
            if not 0 <= recently_deleted <= messages:
                raise ValueError("recently_deleted must lie between 0 and messages")
        self.recently_deleted = recently_deleted
        self.sms_wal = sms_wal
        if chats is not None and chats < 3:
            raise ValueError("chats must be 3 or more")
        self.n_chats = chats
        self.edge_dates = edge_dates
        if mac_only_messages < 0:
            raise ValueError("mac_only_messages must be 0 or more")
        if mac_only_messages and kind != "mac-home":
            raise ValueError("mac_only_messages is for a Mac home")
        self.mac_only = mac_only_messages
        for key, v in (("newer", newer), ("mac_lacks", mac_lacks), ("mac_extra", mac_extra), ("late", late)):
            if v < 0:
                raise ValueError(f"{key} must be 0 or more")
        if (mac_lacks or mac_extra) and kind != "mac-home":
            raise ValueError("mac_lacks and mac_extra are for a Mac home")
        if late and kind != "phone":
            raise ValueError("late is for a phone backup")
        if before_newer and kind != "phone":
            raise ValueError("before_newer is for a phone backup")
        if mac_lacks > messages + newer:
            raise ValueError("mac_lacks cannot exceed messages plus newer")
        self.newer, self.before_newer = newer, before_newer
        self.mac_lacks, self.mac_extra = mac_lacks, mac_extra
        self.late = late
        later = newer or late or more.get("wa_newer") or more.get("wa_late")
        if kind == "phone" and later and not before_newer:
            self.taken_at = self.first_taken_at + 3 * 3600
        # Options of the WhatsApp and photo parts (see whatsapp.py, photos.py).
        whatsapp.check_options({k: v for k, v in more.items() if k.startswith("wa_")})
        photos.check_options({k: v for k, v in more.items() if not k.startswith("wa_")})
        self.more = more

    # ------------------------------------------------------------ attachments
    def _media(self, ext, variant):
        key = (ext.lower(), variant)
        if key not in self.media_cache:
            if ext.lower() in ("heic", "heif"):
                self.media_cache[key] = (self.heic_data, "real" if self.heic_data else "unavailable")
            else:
                self.media_cache[key] = media.media_bytes(ext, self.seed * 31 + variant)
        return self.media_cache[key]

    def new_attachment(self, ext, mime, placement="ok", name=None, recorded="default", transfer="default",
                       total="default", odd=""):
        rowid = len(self.attachments) + 1
        guid = _guid(self.rng)
        name = name or f"IMG_{rowid:04d}.{ext}"
        recorded_default, _rel = attachment_paths(self.kind, guid, name, rowid)
        recorded = recorded_default if recorded == "default" else recorded
        data, content = self._media(ext, rowid % 4)
        if self.attachment_bytes and not odd and data is not None:
            data = media.pad_to(data, ext, self.attachment_bytes, f"{self.seed}:{rowid}")
        a = Attachment(rowid, recorded, name if transfer == "default" else transfer, mime,
                       (len(data) if data else 0) if total == "default" else total, ext=ext, data=data,
                       content=content, placement=placement, guid=guid, odd=odd)
        self.attachments[rowid] = a
        rel = normalize_relative_path(recorded) if isinstance(recorded, str) else ""
        self._place(a, rel)
        a.data = None               # written: only its size matters from here on
        if odd:
            self.odd_rows.append({"table": "attachment", "rowid": rowid, "what": odd})
        return rowid

    def _place(self, a, rel):
        if self.kind == "phone":
            bw = self.bw
            if a.placement == "ok":
                a.file_id = bw.add_file("MediaDomain", rel, a.data)
            elif a.placement == "missing_blob":
                a.file_id = bw.add_file("MediaDomain", rel, a.data, write_blob=False)
            elif a.placement == "null_file_id":
                bw.add_raw_row(None, "MediaDomain", rel, manifest.FLAG_FILE)
            elif a.placement == "wrong_domain":
                bw.add_file("HomeDomain", rel, a.data)
            elif a.placement == "folder":
                a.file_id = manifest.file_id("MediaDomain", rel)
                bw.add_raw_row(a.file_id, "MediaDomain", rel, manifest.FLAG_FILE)
                manifest.blob_path(self.root, a.file_id).mkdir(parents=True)
        else:
            # "missing_blob" on the Mac: the row names a file that was never written.
            target = self.root / rel
            if a.placement == "ok":
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(a.data)
            elif a.placement == "folder":
                target.mkdir(parents=True)

    def _outcome(self, a, rel):
        """(source found, staged copy made, reason when not staged)."""
        if self.kind == "phone":
            listed = a.placement in ("ok", "missing_blob", "folder")
            # Only a regular file counts as the attachment: a folder in its place is missing.
            found = a.placement == "ok"
            if not listed:
                return False, False, "not_in_manifest"
            if not found:
                return False, False, "missing_on_disk"
            return True, True, None
        ok = a.placement == "ok"
        return ok, ok, None if ok else "missing_on_disk"

    # --------------------------------------------------------------- messages
    def _date(self, apple_secs):
        if self.schema == "modern":
            return apple_secs * NS + int(self.rng.random() * NS)
        return apple_secs

    @staticmethod
    def _spread(i, count, total):
        """How many of `count` things fall on item i (1-based) of `total`, spread evenly."""
        return (i * count) // total - ((i - 1) * count) // total

    def normal_messages(self, chats):
        every = max(12, self.n // 2000)
        t = BASE_UNIX - APPLE_EPOCH + (self.seed % 1000) * 3600
        rng = self.rng
        # With a chosen number of attachments they cycle through the kinds the
        # reader allows, so every one of them is uploadable.
        kinds = self.kinds if self.n_attachments is None else \
            [k for k in self.kinds if is_allowed(k[1], "x." + k[0]) and not k[1].startswith("video/")]
        deleted = set()
        if self.recently_deleted:
            k = self.recently_deleted
            deleted = {((2 * j + 1) * self.n) // (2 * k) + 1 for j in range(k)}
        made = 0
        r = rng.random
        n_chats = len(chats)
        for i in range(1, self.n + 1):
            chat = chats[int(r() * n_chats)]
            from_me = r() < 0.4
            if chat.style == 45:
                handle_id = chat.members[0]
            else:
                handle_id = 0 if from_me else chat.members[int(r() * len(chat.members))]
            t += 30 + int(r() * 30)
            text = _text(rng)
            body = None
            if i % 6 == 0:                 # text only in the archived body, as recent phones store it
                body, text = typedstream.build(text), None
            elif i % 50 == 3:              # both columns filled
                body = typedstream.build(text)
            if self.n_attachments is None:
                count = 1 if i % every == 0 else 0
            else:
                count = self._spread(i, self.n_attachments, self.n)
            atts = []
            for _ in range(count):
                made += 1
                ext, mime = kinds[(made - 1) % len(kinds)] if self.n_attachments is not None else \
                    kinds[(i // every) % len(kinds)]
                lost = self.unwritten and self._spread(made, self.unwritten, self.planned_attachments)
                atts.append(self.new_attachment(ext, mime, placement="missing_blob" if lost else "ok"))
            m = Message(i, _guid(rng), text, body, None, self._date(t), 1 if from_me else 0, handle_id,
                        chat.rowid, 0, 0, atts)
            if i in deleted:
                # Deleted a day later; delete_date is in the message date's unit.
                m.deleted_at = (t + 86400) * NS
            yield m
        self.last_t = t

    def edge_messages(self, chats):
        """Messages on the edges a date window has: inside the last second of a
        UTC day (and the first instant of the next), and around the Apple epoch
        2001-01-01T00:00:00Z, each described in the expected file."""
        day_end = (getattr(self, "last_t", BASE_UNIX - APPLE_EPOCH) // 86400 + 1) * 86400 - 1
        modern = self.schema == "modern"
        cases = (
            ("last second of a UTC day, half a second in", chats[0], day_end * NS + NS // 2 if modern else day_end),
            ("last nanosecond of a UTC day", chats[0], day_end * NS + NS - 1 if modern else day_end),
            ("first instant of the next UTC day", chats[0], (day_end + 1) * NS if modern else day_end + 1),
            ("exactly 2001-01-01T00:00:00Z", chats[1 % len(chats)], 0),
            # Older phones wrote seconds into the modern schema too, and readers tell the
            # two apart by magnitude: nanosecond dates within ten seconds of the epoch read
            # as seconds. The edges around the epoch sit at that boundary.
            ("2001-01-01T00:00:10Z, half a second in", chats[2 % len(chats)], 10 * NS + NS // 2 if modern else 10),
            ("2000-12-31T23:59:50Z", chats[3 % len(chats)], -10 * NS if modern else -10),
        )
        rowid = self.n
        self.edge_rows = []
        for what, chat, stored in cases:
            rowid += 1
            handle_id = chat.members[0] if chat.members else 0
            m = Message(rowid, _guid(self.rng), f"Edge date: {what}", None, None, stored, 0, handle_id, chat.rowid,
                        0, 0, [], odd=f"edge date: {what}")
            unix = unix_date(stored, self.schema)
            self.edge_rows.append({"rowid": rowid, "chat_id": chat.rowid, "what": what, "stored": stored,
                                   "unix": unix, "date_utc": iso(unix)})
            yield m
        self.edge_end = rowid

    def odd_messages(self, chats, odd_chats, odd_handles):
        t = getattr(self, "last_t", BASE_UNIX - APPLE_EPOCH) + 60
        rowid = getattr(self, "edge_end", self.n)
        c1 = chats[0]
        h1 = c1.members[0]
        first_guid = self.first_guid

        def msg(odd, text="odd row text", body=None, subject=None, date="auto", is_from_me=0, handle_id=None,
                chat="c1", item_type=0, assoc=0, atts=(), guid="auto"):
            nonlocal rowid, t
            rowid += 1
            t += 61
            m = Message(rowid, _guid(self.rng) if guid == "auto" else guid, text, body, subject,
                        self._date(t) if date == "auto" else date, is_from_me,
                        h1 if handle_id is None else handle_id, c1.rowid if chat == "c1" else chat, item_type,
                        assoc, list(atts), odd=odd)
            self.odd_rows.append({"table": "message", "rowid": rowid, "what": odd})
            return m

        att = self.new_attachment
        first = msg("attributedBody only (text NULL)", text=None,
                    body=typedstream.build("Archived text only, no plain column"))
        yield first
        if not self.n:          # no ordinary rows: duplicate the first odd row's GUID instead
            first_guid = first.guid
        yield msg("empty text with attributedBody", text="", body=typedstream.build("Empty text column, archived body"))
        for name in typedstream.REALDATA_BLOBS:
            blob = typedstream.realdata_blob(name)
            if blob is None:
                continue
            subject = "Subject fallback" if name == "ExtraData" else None
            yield msg(f"real attributedBody sample {name}", text=None, body=blob, subject=subject)
        yield msg("subject only (empty text, no body)", text="", subject="Only a subject")
        yield msg("U+FFFC text with an uploadable image", text="\ufffc",
                  atts=[att("jpg", "image/jpeg", odd="image behind U+FFFC")])
        yield msg("U+FFFC text whose only attachment is refused (phantom)", text="\ufffc",
                  atts=[att("pdf", "application/pdf", odd="refused document")])
        yield msg("U+FFFC and spaces in text, attachment missing from manifest", text=" \ufffc ",
                  atts=[att("png", "image/png", placement="not_in_manifest", odd="not in manifest")])
        yield msg("whitespace-only text, no attachments", text=" \n")
        yield msg("whitespace-only text with an attachment", text=" \n",
                  atts=[att("png", "image/png", odd="png behind blank text")])
        yield msg("duplicate GUID of the first message", guid=first_guid, text="same guid as another row")
        yield msg("message in no chat, known handle", chat=None, text="not in any chat")
        yield msg("message in no chat, unknown handle", chat=None, handle_id=999999, text="unknown handle")
        yield msg("message in no chat from a handle whose id is NULL", chat=None, handle_id=odd_handles["null"],
                  text="handle without identifier")
        yield msg("message from a handle matched only by an ambiguous suffix", chat=None,
                  handle_id=odd_handles["ambiguous"], text="who is this")
        yield msg("NULL date", date=None, text="no date at all")
        yield msg("date of -1 (just before the epoch)", date=-1, text="epoch edge")
        yield msg("is_from_me NULL", is_from_me=None, text="flag null")
        yield msg("is_from_me 2", is_from_me=2, text="flag two")
        yield msg("text column holds a blob", text=b"blob in text column")
        yield msg("date holds text", date="yesterday")
        yield msg("date holds a real number", date=700000000.5)
        yield msg("is_from_me wider than 32 bits", is_from_me=1 << 40)
        yield msg("item_type 1 (group event)", item_type=1, text="renamed the group")
        yield msg("tapback (associated_message_type 2000)", assoc=2000, text="Loved “hello”")
        yield msg("no text and no body, with an attachment", text=None,
                  atts=[att("jpg", "image/jpeg", odd="attached to an invisible message")])
        yield msg("video with stored MIME type", text="a video",
                  atts=[att("mp4", "video/mp4", odd="video/mp4 left out by the reader")])
        yield msg("video without MIME type", text="a movie",
                  atts=[att("mov", None, odd=".mov without MIME type: listed, refused")])
        yield msg("attachment with NULL path and NULL transfer name", text="nameless",
                  atts=[att("jpg", "image/jpeg", placement="not_in_manifest", recorded=None, transfer=None,
                            odd="NULL filename and transfer_name")])
        guid_v = _guid(self.rng)
        yield msg("attachment recorded under /var/mobile/", text="var mobile path",
                  atts=[att("jpeg", "image/jpeg", name="IMG_VAR.jpeg",
                            recorded=(f"/var/mobile/Library/SMS/Attachments/7f/01/{guid_v}/IMG_VAR.jpeg"
                                      if self.kind == "phone" else
                                      f"~/Library/Messages/Attachments/7f/01/{guid_v}/IMG_VAR.jpeg"),
                            odd="recorded path with /var/mobile/ prefix")])
        if self.heic_data is not None:
            yield msg("upper-case .HEIC without MIME type", text="heic upper",
                      atts=[att("heic", None, name="IMG_UPPER.HEIC", odd="MIME derived from .HEIC")])
        yield msg("unknown extension without MIME type", text="odd ext",
                  atts=[att("XYZ", None, name="notes.XYZ", odd="octet-stream, refused")])
        yield msg("MIME type of spaces", text="blank mime",
                  atts=[att("png", "   ", odd="blank MIME type, derived from .png")])
        yield msg("no extension and no MIME type", text="no ext",
                  atts=[att("bin", None, name="README", odd="no extension, no MIME")])
        yield msg("attachment listed but blob missing", text="lost blob",
                  atts=[att("jpg", "image/jpeg", placement="missing_blob", odd="blob missing on disk")])
        yield msg("attachment whose manifest row has a NULL fileID", text="null file id",
                  atts=[att("jpg", "image/jpeg", placement="null_file_id", odd="manifest fileID NULL")])
        yield msg("attachment listed under another domain", text="wrong domain",
                  atts=[att("jpg", "image/jpeg", placement="wrong_domain", odd="listed in HomeDomain")])
        yield msg("attachment path is a folder", text="folder",
                  atts=[att("jpg", "image/jpeg", placement="folder", odd="a folder where the file should be")])
        shared = att("png", "image/png", odd="shared by two messages")
        yield msg("first of two messages sharing an attachment", text="shared one", atts=[shared])
        yield msg("second of two messages sharing an attachment", text="shared two", atts=[shared])
        yield msg("attachment row whose total_bytes is text", text="bad size",
                  atts=[att("jpg", "image/jpeg", total="big", odd="total_bytes holds text")])
        self.dangling_join = rowid + 1
        yield msg("join row to an attachment id that has no row", text="dangling attachment")
        yield msg("message in a chat whose identifier is NULL", chat=odd_chats["null_identifier"],
                  text="chat without identifier")
        yield msg("message in a second chat sharing chat 1's identifier", chat=odd_chats["same_identifier"],
                  text="same identifier, other chat")
        yield msg("message in a chat with NULL style and no members", chat=odd_chats["no_style"],
                  text="styleless chat")
        # Last, so that every row before it has the same GUID on the phone and the Mac.
        if self.kind == "mac-home":
            yield msg("absolute attachment path that does not exist", text="absolute",
                      atts=[att("jpg", "image/jpeg", placement="none",
                                recorded="/nonexistent/quillmark-fixture/IMG_ABS.jpg", odd="absolute path, missing")])

    def mac_only_chats(self, ordinary, all_handles, all_chats):
        """With mac_only_messages: people this Mac has talked to and the phone has
        not, one chat each (one per 20 of those messages, at least two), their rows
        after every other handle and chat row. Their handles continue the numbering
        of the `ordinary` ones, so no identifier is one of the phone's."""
        if not self.mac_only:
            return []
        chats = []
        for h in make_handles(None, ordinary + max(2, self.mac_only // 20))[ordinary:]:
            h.rowid = len(all_handles) + 1
            all_handles.append(h)
            c = Chat(len(all_chats) + 1, h.ident, None, 45, [h.rowid], guid=f"{h.service};-;{h.ident}",
                     service=h.service)
            all_chats.append(c)
            chats.append(c)
        return chats

    def mac_only_rows(self, chats, after_rowid):
        """The messages of the Mac-only chats: rows after `after_rowid`, dated
        evenly across the ordinary messages' span, every 12th with a JPEG. Drawn
        from a stream of their own, so the rows before them stay the phone's."""
        rng = random.Random(f"qm-fixture-mac-only:{self.seed}")
        start = BASE_UNIX - APPLE_EPOCH + (self.seed % 1000) * 3600
        step = max(1, (getattr(self, "last_t", start) - start) // (self.mac_only + 1))
        for i in range(1, self.mac_only + 1):
            chat = chats[int(rng.random() * len(chats))]
            from_me = rng.random() < 0.4
            atts = [self.new_attachment("jpeg", "image/jpeg")] if i % 12 == 0 else []
            date = (start + i * step) * NS + int(rng.random() * NS) if self.schema == "modern" else start + i * step
            yield Message(after_rowid + i, _guid(rng), _text(rng), None, None, date, 1 if from_me else 0,
                          chat.members[0], chat.rowid, 0, 0, atts)

    def newer_rows(self, chats, after_rowid):
        """Messages that reached the phone after its first backup: dated an hour after
        that backup's time and later, text only, in the ordinary chats, rows after every
        other. Drawn from a stream of their own, so every row before them is the same
        with them or without (the phone's older backup, the Mac's store)."""
        rng = random.Random(f"qm-fixture-newer:{self.seed}")
        start = self.first_taken_at - APPLE_EPOCH + 3600
        for i in range(1, self.newer + 1):
            chat = chats[int(rng.random() * len(chats))]
            from_me = rng.random() < 0.4
            t = start + i * 40
            date = t * NS + int(rng.random() * NS) if self.schema == "modern" else t
            handle_id = 0 if from_me and chat.style != 45 else chat.members[0]
            yield Message(after_rowid + i, _guid(rng), "newer " + _text(rng), None, None, date,
                          1 if from_me else 0, handle_id, chat.rowid, 0, 0, [], odd="newer message")

    def late_rows(self, chats, after_rowid):
        """Messages that reached the phone after its first backup although they are dated
        inside the history that backup held (delivered late, or brought down from the
        cloud later): text only, in the ordinary chats, dated evenly across the ordinary
        messages' span, rows after every other. Only the later backup has them; the Mac's
        store never does."""
        rng = random.Random(f"qm-fixture-late:{self.seed}")
        start = BASE_UNIX - APPLE_EPOCH + (self.seed % 1000) * 3600
        step = max(1, (getattr(self, "last_t", start) - start) // (self.late + 1))
        for i in range(1, self.late + 1):
            chat = chats[int(rng.random() * len(chats))]
            from_me = rng.random() < 0.4
            t = start + i * step + int(rng.random() * step // 2)
            date = t * NS + int(rng.random() * NS) if self.schema == "modern" else t
            handle_id = 0 if from_me and chat.style != 45 else chat.members[0]
            yield Message(after_rowid + i, _guid(rng), "late " + _text(rng), None, None, date,
                          1 if from_me else 0, handle_id, chat.rowid, 0, 0, [], odd="late arrival")

    def mac_extra_rows(self, chats, after_rowid):
        """Messages the Mac's store holds in the phone's own chats that the phone does
        not (sent from the Mac, never on the phone): text only, dated evenly across the
        ordinary messages' span, rows after every other."""
        rng = random.Random(f"qm-fixture-mac-extra:{self.seed}")
        start = BASE_UNIX - APPLE_EPOCH + (self.seed % 1000) * 3600
        step = max(1, (getattr(self, "last_t", start) - start) // (self.mac_extra + 1))
        for i in range(1, self.mac_extra + 1):
            chat = chats[int(rng.random() * len(chats))]
            t = start + i * step
            date = t * NS + int(rng.random() * NS) if self.schema == "modern" else t
            yield Message(after_rowid + i, _guid(rng), "from the Mac " + _text(rng), None, None, date, 1,
                          0 if chat.style != 45 else chat.members[0], chat.rowid, 0, 0, [],
                          odd="only in the Mac's store")

    def lacked(self, k: int, m) -> bool:
        """Whether the Mac's store lacks the k-th of the ordinary and newer messages
        (1-based): mac_lacks of them spread evenly, those without attachments."""
        total = self.n + self.newer
        return bool(self.mac_lacks) and not m.attachments and self._spread(k, self.mac_lacks, total) > 0

    def options_json(self) -> dict:
        """The generation options that shape the data, as given."""
        return {"attachments": self.n_attachments, "attachment_bytes": self.attachment_bytes,
                "unwritten_attachments": self.unwritten, "recently_deleted": self.recently_deleted,
                "sms_wal": self.sms_wal, "chats": self.n_chats, "edge_dates": self.edge_dates,
                "newer": self.newer, "late": self.late, "before_newer": self.before_newer, "mac_lacks": self.mac_lacks,
                "mac_extra": self.mac_extra, **self.more}

    # ------------------------------------------------------------------- build
    def build(self) -> dict:
        if self.kind == "phone":
            self.root = self.out / self.udid
            _fresh_dir(self.root)
            self.bw = manifest.BackupWriter(self.root, self.taken_at)
            db_path = self.root / "sms.db.building"
        else:
            self.root = self.out / "home"
            _fresh_dir(self.root)
            db_path = self.root / "Library" / "Messages" / "chat.db"

        if self.n_chats is None:
            handles = make_handles(self.rng, max(2, min(200, self.n // 25 + 2)))
            twins = twin_handles(handles)
            groups = None
        else:
            # Exactly n_chats chat rows: a fifth groups, one in twenty of the
            # rest SMS twins, the others one chat per handle.
            groups = max(1, self.n_chats // 5)
            singles = self.n_chats - groups
            handles = make_handles(self.rng, singles - singles // 20)
            twins = twin_handles(handles)[:singles // 20]
            if len(handles) + len(twins) < singles:     # too few numbers to twin: more handles instead
                handles = make_handles(self.rng, singles - len(twins))
                twins = twin_handles(handles)[:len(twins)]
        for k, h in enumerate(twins):
            h.rowid = len(handles) + k + 1
        chats = make_chats(self.rng, handles, groups, twins)
        handles = handles + twins
        odd_handles, odd_chats = {}, {}
        all_handles, all_chats = list(handles), list(chats)
        if self.odd:
            odd_handles["null"] = len(all_handles) + 1
            all_handles.append(Handle(odd_handles["null"], None))
            odd_handles["ambiguous"] = len(all_handles) + 1
            all_handles.append(Handle(odd_handles["ambiguous"], "+4915112345678"))
            for key, c in (
                    ("null_identifier", Chat(0, None, "No identifier", 43, [1])),
                    ("no_style", Chat(0, "chat-nostyle-1", None, None, [])),
                    ("bad_member", Chat(0, "chat-badmember-1", "Bad member", 43, [1, "x", 2])),
                    ("same_identifier", Chat(0, chats[0].identifier, None, 45, [chats[0].members[0]], service="SMS"))):
                c.rowid = len(all_chats) + 1
                c.guid = f"odd;{key}"
                odd_chats[key] = c.rowid
                all_chats.append(c)
                self.odd_rows.append({"table": "chat", "rowid": c.rowid, "what": key})
            for key in odd_handles:
                self.odd_rows.append({"table": "handle", "rowid": odd_handles[key], "what": key})
        people = make_people(handles, self.rng, self.odd)
        only_chats = self.mac_only_chats(len(handles) - len(twins), all_handles, all_chats)
        pairs = contacts.phone_pairs(people) if self.kind == "phone" else contacts.mac_pairs(people)
        resolver = contacts.Resolver(pairs)
        exp = Expectation(self.schema, self.kind, all_handles, all_chats, resolver, self.full)

        written = [0]

        def write_attachments():
            rows = list(self.attachments.values())[written[0]:]
            written[0] += len(rows)
            w.attachments(rows)

        # With a log, the newest tenth of the ordinary messages (and all that
        # comes after them) is only in sms.db-wal.
        wal_from = (self.n - max(1, self.n // 10) + 1 if self.n else 1) if self.sms_wal else None
        w = DbWriter(db_path, self.schema, recoverable=self.recently_deleted is not None, wal_from=wal_from,
                     before_wal=write_attachments)
        exp.split_rowid = wal_from
        tally = PickerTally(self.schema)
        w.handles(all_handles)
        w.chats(all_chats)
        self.first_guid = None
        last_rowid = 0
        mac = self.kind == "mac-home"
        for m in self.normal_messages(chats):
            if self.first_guid is None:
                self.first_guid = m.guid
            last_rowid = m.rowid
            if mac and self.lacked(m.rowid, m):
                continue
            w.message(m)
            exp.add(m)
            tally.add(m)
        self.edge_rows = None
        if self.edge_dates:
            for m in self.edge_messages(chats):
                last_rowid = m.rowid
                w.message(m)
                exp.add(m)
                tally.add(m)
        if self.odd:
            for m in self.odd_messages(chats, odd_chats, odd_handles):
                if isinstance(m.rowid, int):
                    last_rowid = max(last_rowid, m.rowid)
                w.message(m)
                if m.rowid == self.dangling_join:
                    w.raw_join(m.rowid, 999_999)
                    m.attachments = [999_999]
                exp.add(m)
                tally.add(m)
        for m in self.mac_only_rows(only_chats, last_rowid):
            last_rowid = m.rowid
            w.message(m)
            exp.add(m)
            tally.add(m)
        if not self.before_newer:
            for k, m in enumerate(self.newer_rows(chats, last_rowid), start=self.n + 1):
                if mac and self.lacked(k, m):
                    continue
                w.message(m)
                exp.add(m)
                tally.add(m)
            last_rowid += self.newer
            for m in self.late_rows(chats, last_rowid):
                w.message(m)
                exp.add(m)
                tally.add(m)
            last_rowid += self.late
        if mac:
            for m in self.mac_extra_rows(chats, last_rowid):
                w.message(m)
                exp.add(m)
                tally.add(m)
        write_attachments()
        wal_files = w.close()
        exp.finish(self.attachments, self._outcome)
        picker_chats = tally.finish(all_handles, all_chats, self.attachments, resolver)
        sms_wal = None
        if wal_files is not None:
            sms_wal = {"first_rowid_in_wal": wal_from,
                       "message_rows_in_main_file": wal_from - 1,
                       "messages_in_main_file": exp.kept_before_split,
                       "main_file_bytes": len(wal_files[0]), "wal_bytes": len(wal_files[1])}

        paths = {"root": str(self.root)}
        if self.kind == "phone":
            sms_fid = self.bw.add_existing(*SMS_DB, db_path)
            companions = {}
            if wal_files is not None:
                for suffix in ("-wal", "-shm"):
                    companions[suffix] = self.bw.add_existing(SMS_DB[0], SMS_DB[1] + suffix,
                                                              Path(str(db_path) + suffix))
            ab_tmp = self.root / "ab.building"
            contacts.write_phone_address_book(ab_tmp, people)
            ab_fid = self.bw.add_existing(*ADDRESS_BOOK, ab_tmp)
            self.bw.add_file("HomeDomain", "Library/Preferences/com.apple.MobileSMS.plist",
                             b"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n")
            extra = {}
            if self.with_whatsapp:
                extra["whatsapp"] = whatsapp.add_to_backup(self)
            if self.with_photos:
                extra["photos"] = photos.add_to_backup(self, self.photos_wal)
            if self.odd:
                self.bw.add_raw_row(None, "HomeDomain", "Library/odd/null-file-id", manifest.FLAG_FILE)
            # Filler files make completeness cases exact: the first
            # `missing_blobs` of them (in fileID order) are listed but never
            # written, as after an interrupted backup.
            fillers = sorted((manifest.file_id("HomeDomain", f"Library/Fixture/filler-{k:05d}.bin"),
                              f"Library/Fixture/filler-{k:05d}.bin") for k in range(self.filler_files))
            for k, (_fid, rel) in enumerate(fillers):
                self.bw.add_file("HomeDomain", rel, f"filler {k}\n".encode(), write_blob=k >= self.missing_blobs)
            manifest_path = self.bw.finish()
            manifest.write_root_plists(self.root, self.udid, self.device_name, self.taken_at)
            paths.update(manifest_db=str(manifest_path),
                         sms_db=str(manifest.blob_path(self.root, sms_fid)),
                         address_book=str(manifest.blob_path(self.root, ab_fid)))
            files = {"sms_db": {"domain": SMS_DB[0], "relative_path": SMS_DB[1], "file_id": sms_fid},
                     "address_book": {"domain": ADDRESS_BOOK[0], "relative_path": ADDRESS_BOOK[1], "file_id": ab_fid}}
            for suffix, fid in companions.items():
                key = "sms_db" + suffix.replace("-", "_")
                files[key] = {"domain": SMS_DB[0], "relative_path": SMS_DB[1] + suffix, "file_id": fid}
                paths[key] = str(manifest.blob_path(self.root, fid))
            backup = {"udid": self.udid, "device_name": self.device_name, "taken_at": manifest.rfc3339(self.taken_at),
                      "files": files, "completeness": manifest.completeness(self.root)}
            backup["completeness"]["takenAt"] = backup["taken_at"]
            # The entry a correct backup listing gives for this folder.
            backup["discovery"] = {"backupPath": str(self.root), "udid": self.udid,
                                   "takenAt": backup["taken_at"], "deviceName": self.device_name}
            os.utime(manifest_path, (self.taken_at, self.taken_at))
        else:
            extra = {}
            ab_dir = self.root / "Library" / "Application Support" / "AddressBook"
            half = len(people) // 2
            contacts.write_mac_address_book(ab_dir / "AddressBook-v22.abcddb", people[:half])
            src = ab_dir / "Sources" / "4A1B0C2D-0000-4000-8000-00000000F1X7"
            contacts.write_mac_address_book(src / "AddressBook-v22.abcddb", people[half:])
            (ab_dir / "Sources" / "5B2C1D3E-0000-4000-8000-0000000EMPTY").mkdir(parents=True)
            if wal_files is not None:
                paths.update(chat_db_wal=str(db_path) + "-wal", chat_db_shm=str(db_path) + "-shm")
            paths.update(chat_db=str(db_path), address_books=[str(ab_dir / "AddressBook-v22.abcddb"),
                                                              str(src / "AddressBook-v22.abcddb")])
            backup = None

        body = exp.to_json()
        expected = {
            "format": 1,
            "generator": "tests/standin/gen_backup.py",
            "seed": self.seed, "kind": self.kind, "schema": self.schema, "odd_rows": self.odd,
            "detail": "full" if self.full else "summary",
            "udid": self.udid if self.kind == "phone" else None,
            "paths": paths,
            "heic": {"available": self.heic_data is not None, "source": self.heic_source},
            "backup": backup,
            **body,
            "odd": self.odd_rows,
            "options": self.options_json(),
            "recently_deleted": None if self.recently_deleted is None else {
                "table_present": True, "messages": exp.deleted_rows},
            "sms_wal": sms_wal,
            "edge_dates": self.edge_rows,
            "picker": {"window": "open", "imessage": picker_chats},
            # What must never reach a log: the device's identifiers and every planted place.
            "privacy": {"udid": self.udid if self.kind == "phone" else None,
                        "serial_number": manifest.SERIAL if self.kind == "phone" else None,
                        "device_name": self.device_name if self.kind == "phone" else None,
                        "coordinates": extra["photos"]["planted_coordinates"] if "photos" in extra else []},
            **extra,
        }
        name = f"{self.udid}.expected.json" if self.kind == "phone" else "home.expected.json"
        expected_path = self.out / name
        expected_path.write_text(json.dumps(expected, ensure_ascii=False, indent=1, sort_keys=False) + "\n",
                                 encoding="utf-8")
        desc = {"kind": self.kind, "schema": self.schema, "seed": self.seed, "udid": expected["udid"],
                "root": str(self.root), "paths": paths, "expected_json": str(expected_path),
                "counts": body["counts"], "odd_rows": self.odd_rows, "heic": expected["heic"]}
        if self.full:
            desc["guids"] = [m["guid"] for m in body["messages"]]
        return desc


def build_backup(out, **kw) -> dict:
    """Builds a phone backup folder <out>/<udid>/ and <out>/<udid>.expected.json."""
    kw.setdefault("kind", "phone")
    return Builder(out, **kw).build()


def build_mac_home(out, **kw) -> dict:
    """Builds a Mac home folder <out>/home/ and <out>/home.expected.json."""
    kw["kind"] = "mac-home"
    return Builder(out, **kw).build()
