"""What a correct reader and transformer make of a fixture's messages
database, worked out from the fixture's own records and the reader's
reading rules (never by running the program's reader)."""

from __future__ import annotations

import datetime as dt
import posixpath

from . import typedstream
from .messages import (ALLOWED_EXT, ALLOWED_MIME, APPLE_EPOCH, INT32, INT64, MIME_BY_EXT, NS, Attachment,
                       Message)

MAC_ID_OFFSET = 1_000_000_000
_WHITE = typedstream._WHITE


def trim(s: str) -> str:
    return typedstream._trim(s)


def effectively_empty(text) -> bool:
    return text is None or all(c in _WHITE or c == "\ufffc" for c in text)


def normalize_relative_path(p: str) -> str:
    while p.startswith("~/"):
        p = p[2:]
    if p.startswith("/var/mobile/"):
        p = p[len("/var/mobile/"):]
    return p


def _is_int(v, lo_hi=INT64):
    return isinstance(v, int) and not isinstance(v, bool) and lo_hi[0] <= v <= lo_hi[1]


def attachment_filename(a: Attachment) -> str:
    if isinstance(a.transfer_name, str) and trim(a.transfer_name):
        return a.transfer_name
    tail = posixpath.basename(a.recorded_path) if isinstance(a.recorded_path, str) else ""
    return tail if tail else f"attachment_{a.rowid}"


def attachment_mime(a: Attachment, relative_path: str):
    if isinstance(a.mime, str) and a.mime.strip():
        return a.mime
    last = relative_path.rsplit("/", 1)[-1]
    dot = last.rfind(".")
    if dot <= 0:
        return None
    ext = last[dot + 1:].lower()
    return MIME_BY_EXT.get(ext, "application/octet-stream")


def is_allowed(mime, filename: str) -> bool:
    dot = filename.rfind(".")
    if dot >= 0 and filename[dot + 1:]:
        if filename[dot + 1:].lower() in ALLOWED_EXT:
            return True
    if mime:
        return mime.lower() in ALLOWED_MIME
    return False


def media_type(mime) -> str:
    if mime is None:
        return "document"
    m = mime.lower()
    for prefix, kind in (("image/", "image"), ("video/", "video"), ("audio/", "audio")):
        if m.startswith(prefix):
            return kind
    return "document"


def unix_date(raw, schema: str) -> int:
    raw = raw or 0
    # Older phones wrote seconds into the modern schema too; a nanosecond date after
    # 2001-01-01 00:00:10 is at least 10**10, so the magnitude tells them apart.
    if schema == "modern" and abs(raw) >= 10 * NS:
        secs = abs(raw) // NS
        secs = secs if raw >= 0 else -secs
    else:
        secs = raw
    return secs + APPLE_EPOCH


def iso(ts: int) -> str:
    return dt.datetime.fromtimestamp(ts, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


class Expectation:
    def __init__(self, schema, kind, handles, chats, resolver, full):
        self.schema = schema
        self.kind = kind
        self.full = full
        self.resolver = resolver
        self.id_offset = MAC_ID_OFFSET if kind == "mac-home" else 0
        self.handle_table = {}
        self.dropped = {"handles": [], "chats": []}
        for h in handles:
            if isinstance(h.ident, str):
                self.handle_table[h.rowid] = h.ident
            else:
                self.dropped["handles"].append({"rowid": h.rowid, "reason": "mapping_error"})
        self.chat_table = {}
        self.chat_rows = []
        for c in chats:
            if isinstance(c.identifier, str) and (c.style is None or _is_int(c.style, INT32)):
                ids = [m for m in c.members if _is_int(m)]
                self.chat_table[c.rowid] = c.identifier
                self.chat_rows.append({"rowid": c.rowid, "chat_identifier": c.identifier,
                                       "display_name": c.display_name, "style": c.style or 0,
                                       "handle_ids": ids})
            else:
                self.dropped["chats"].append({"rowid": c.rowid, "reason": "mapping_error"})
        self.per_chat = {}
        self.per_conversation = {}
        self.sql_attachment_ids = set()
        self.messages = []          # full mode: expected dicts, attachment refs filled by finish()
        self.excluded = []          # odd or dropped rows, always listed
        self.kept = 0
        self.guids = []
        self.deleted_rows = []      # "Recently Deleted" messages: {rowid, chat_id, delete_date}
        self.deleted_attachment_ids = set()
        self.split_rowid = None     # first message rowid only in the write-ahead log
        self.kept_before_split = 0

    def conversation_key(self, chat_id, handle_id):
        if chat_id is not None:
            return self.chat_table.get(chat_id, f"chat_{chat_id}")
        return self.handle_table.get(handle_id, f"handle_{handle_id}")

    def add(self, m: Message):
        if m.deleted_at is not None:
            # Kept in message, gone from its chat: the user deleted it, and a
            # correct reader leaves it (and what only it carries) out.
            self.deleted_rows.append({"rowid": m.rowid, "chat_id": m.chat_rowid, "delete_date": m.deleted_at})
            self.excluded.append({"rowid": m.rowid, "reason": "recently_deleted", "odd": m.odd})
            self.deleted_attachment_ids.update(m.attachments)
            return
        passes_sql = ((m.text is not None or m.body is not None) and (m.item_type or 0) == 0
                      and (m.assoc_type or 0) == 0)
        if not passes_sql:
            self.excluded.append({"rowid": m.rowid, "reason": "query_filter", "odd": m.odd})
            return
        self.sql_attachment_ids.update(m.attachments)
        maps = (_is_int(m.rowid) and (m.date is None or _is_int(m.date)) and (m.text is None or isinstance(m.text, str))
                and (m.body is None or isinstance(m.body, bytes)) and (m.subject is None or isinstance(m.subject, str))
                and (m.is_from_me is None or _is_int(m.is_from_me, INT32)) and (m.handle_id is None or _is_int(m.handle_id))
                and (m.guid is None or isinstance(m.guid, str)))
        if not maps:
            self.excluded.append({"rowid": m.rowid, "reason": "mapping_error", "odd": m.odd})
            return
        source = "text"
        if m.text:
            text = m.text
        else:
            decoded = typedstream.expected_text(m.body) if m.body is not None else None
            if decoded is not None:
                text, source = decoded, "attributedBody"
            else:
                text, source = m.subject, "subject"
        if not ((text is not None and trim(text)) or m.attachments):
            self.excluded.append({"rowid": m.rowid, "reason": "empty_content", "odd": m.odd})
            return
        self.kept += 1
        if self.split_rowid is not None and m.rowid < self.split_rowid:
            self.kept_before_split += 1
        handle_id = m.handle_id or 0
        key = self.conversation_key(m.chat_rowid, handle_id)
        if m.chat_rowid is not None:
            self.per_chat[m.chat_rowid] = self.per_chat.get(m.chat_rowid, 0) + 1
        self.per_conversation[key] = self.per_conversation.get(key, 0) + 1
        if not self.full:
            return
        guid = m.guid if self.schema == "modern" else None
        self.guids.append(guid)
        date = unix_date(m.date, self.schema)
        from_me = m.is_from_me is not None and m.is_from_me != 0
        handle = self.handle_table.get(handle_id)
        self.messages.append({
            "rowid": m.rowid, "id": m.rowid + self.id_offset, "guid": guid, "chat_id": m.chat_rowid,
            "conversation": key, "handle_id": handle_id, "handle": handle,
            "sender_name": None if from_me or handle is None else self.resolver.resolve(handle),
            "date": date, "date_utc": iso(date), "is_from_me": from_me, "text": text, "text_source": source,
            "attachment_ids": [a + self.id_offset for a in m.attachments], "odd": m.odd,
            "_refs": list(m.attachments),
        })

    def finish(self, attachments: dict, outcome_of):
        """outcome_of(att) -> (source_found, staged, reason) from the fixture's placement."""
        att_out = {}
        for rowid in sorted(attachments):
            a = attachments[rowid]
            rel = normalize_relative_path(a.recorded_path) if isinstance(a.recorded_path, str) else ""
            entry = {"rowid": rowid, "id": rowid + self.id_offset, "ext": a.ext, "content": a.content,
                     "placement": a.placement, "stored_mime": a.mime, "odd": getattr(a, "odd", "")}
            row_maps = (_is_int(a.total_bytes) or a.total_bytes is None) and \
                       (a.recorded_path is None or isinstance(a.recorded_path, str)) and \
                       (a.transfer_name is None or isinstance(a.transfer_name, str)) and \
                       (a.mime is None or isinstance(a.mime, str))
            if rowid not in self.sql_attachment_ids and rowid in self.deleted_attachment_ids:
                entry.update(listed=False, outcome="refused", reason="recently_deleted")
            elif rowid not in self.sql_attachment_ids:
                entry.update(listed=False, outcome="refused", reason="no_visible_message")
            elif isinstance(a.mime, str) and a.mime.lower().startswith("video/"):
                entry.update(listed=False, outcome="refused", reason="video_mime_excluded")
            elif not row_maps:
                entry.update(listed=False, outcome="refused", reason="row_mapping_error")
            else:
                filename = attachment_filename(a)
                mime = attachment_mime(a, rel)
                found, staged, miss = outcome_of(a, rel)
                allowed = is_allowed(mime, filename)
                entry.update(listed=True, filename=filename, relative_path=rel, mime_type=mime,
                             total_bytes=a.total_bytes or 0, file_id=a.file_id, source_found=found, staged=staged,
                             allowed=allowed, media_type=media_type(mime))
                if not staged:
                    entry.update(outcome="refused", reason=miss)
                elif not allowed:
                    entry.update(outcome="refused", reason="not_allowed")
                else:
                    entry.update(outcome="uploadable", reason=None)
            att_out[rowid] = entry
        self.attachments = att_out
        phantoms = 0
        for msg in self.messages:
            refs, dropped = [], []
            for aid in msg.pop("_refs"):
                e = att_out.get(aid)
                if e is None:
                    dropped.append({"attachment_id": aid + self.id_offset, "reason": "no_such_attachment"})
                elif e["outcome"] != "uploadable":
                    dropped.append({"attachment_id": aid + self.id_offset, "reason": e["reason"]})
                else:
                    refs.append({"attachment_id": aid + self.id_offset, "media_type": e["media_type"]})
            phantom = not refs and effectively_empty(msg["text"])
            phantoms += phantom
            content = None
            if msg["text"] is not None:
                content = trim(msg["text"].replace("\ufffc", "")) or None
            msg["upload"] = {"phantom": phantom, "content": None if phantom else content,
                             "attachments": [] if phantom else refs, "dropped_refs": dropped}
        self.phantoms = phantoms

    def to_json(self):
        atts = list(self.attachments.values())
        out = {
            "id_offset": self.id_offset,
            "counts": {
                "messages": self.kept,
                "excluded_messages": len(self.excluded),
                "handles": len(self.handle_table),
                "chats": len(self.chat_rows),
                "attachments_listed": sum(1 for a in atts if a["listed"]),
                "attachments_uploadable": sum(1 for a in atts if a["outcome"] == "uploadable"),
                "per_chat": {str(k): v for k, v in sorted(self.per_chat.items())},
                "per_conversation": dict(sorted(self.per_conversation.items())),
            },
            "handles": [{"rowid": k, "id": v,
                         "contact_name": self.resolver.resolve(v)} for k, v in sorted(self.handle_table.items())],
            "chats": self.chat_rows,
            "dropped_rows": self.dropped,
            "excluded_messages": self.excluded,
            "attachments": atts,
        }
        if self.full:
            out["counts"]["phantom_messages"] = self.phantoms
            conversations = {}
            for m in self.messages:
                conversations.setdefault(m["conversation"], []).append(m["id"])
            out["conversations"] = dict(sorted(conversations.items()))
            out["messages"] = self.messages
        return out
