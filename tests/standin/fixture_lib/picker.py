"""What the chat picker's full iMessage listing shows for a fixture with the
date window open and nobody signed in: per chat its name, members, countable
messages, allowlisted media and first and last activity, chats sharing an
identifier folded into the first. Worked out from the rows the fixture
inserted, with SQLite's own rules where the listing's statements lean on them
(trim() removes spaces only; MIN and MAX order numbers before text before
blobs)."""

from __future__ import annotations

import datetime as dt

from .messages import APPLE_EPOCH, NS

ALLOWED_MIME = {
    "image/jpeg", "image/jpg", "image/png", "image/bmp", "image/x-bmp", "image/webp", "image/heic", "image/heif",
    "audio/mpeg", "audio/mp3", "audio/wav", "audio/x-wav", "audio/wave", "audio/flac", "audio/x-flac", "audio/aac",
    "audio/x-aac", "audio/mp4", "audio/m4a", "audio/x-m4a", "audio/ogg", "audio/webm", "audio/opus", "audio/x-caf",
    "audio/amr", "audio/aiff", "audio/x-aiff"}
ALLOWED_EXT = ("jpg", "jpeg", "png", "bmp", "webp", "heic", "heif", "mp3", "wav", "flac", "aac", "ogg", "webm",
               "m4a", "opus", "caf", "amr", "aiff", "aif", "aifc")


def _order(v):
    """SQLite's order of values of different storage classes."""
    if isinstance(v, (int, float)):
        return (0, v)
    if isinstance(v, str):
        return (1, v)
    return (2, v)


def _min(a, b):
    return b if a is None or (b is not None and _order(b) < _order(a)) else a


def _max(a, b):
    return b if a is None or (b is not None and _order(b) > _order(a)) else a


def _is_int(v):
    return v is None or (isinstance(v, int) and not isinstance(v, bool))


def allowlisted(mime, filename) -> bool:
    if isinstance(mime, str) and mime.lower() in ALLOWED_MIME:
        return True
    name = filename.lower() if isinstance(filename, str) else ""
    return any(name.endswith("." + e) for e in ALLOWED_EXT)


def countable(m) -> bool:
    if (m.item_type or 0) != 0 or (m.assoc_type or 0) != 0:
        return False
    text = m.text
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    if text is not None and text.replace("\ufffc", "").strip(" ") != "":
        return True
    return m.body is not None and not m.attachments


def date_text(raw, schema):
    """RFC 3339 of a stored date; None for 0 or NULL."""
    if raw is None or raw == 0:
        return None
    secs = (abs(raw) // NS) * (1 if raw >= 0 else -1) if schema == "modern" else raw
    return dt.datetime.fromtimestamp(secs + APPLE_EPOCH, dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00")


class PickerTally:
    """Fed every message row as it is written; `finish` makes the section."""

    def __init__(self, schema):
        self.schema = schema
        self.msg = {}        # chat rowid -> [count, min, max]
        self.media = {}      # chat rowid -> [(message date, attachment rowids)]

    def add(self, m):
        chat = m.chat_rowid
        if chat is None or m.deleted_at is not None:
            return
        if countable(m):
            row = self.msg.setdefault(chat, [0, None, None])
            row[0] += 1
            row[1] = _min(row[1], m.date)
            row[2] = _max(row[2], m.date)
        if (m.item_type or 0) == 0 and (m.assoc_type or 0) == 0 and m.attachments:
            self.media.setdefault(chat, []).append((m.date, list(m.attachments)))

    def finish(self, handles, chats, attachments, resolver, id_offset=0):
        handle_ids = {h.rowid: h.ident for h in handles if isinstance(h.ident, str)}
        out, by_id = [], {}
        for c in chats:
            if not isinstance(c.identifier, str):
                continue                      # the chats statement's row fails to map
            members = [handle_ids[h] for h in sorted((x for x in c.members if isinstance(x, int)))
                       if h in handle_ids]
            is_group = (c.style or 0) == 43
            names = [resolver.resolve(h) for h in members]
            if is_group:
                if c.display_name:
                    name = c.display_name
                elif names:
                    name = ", ".join(names[:3]) + (f" +{len(names) - 3} others" if len(names) > 3 else "")
                else:
                    name = c.identifier
            else:
                name = names[0] if names else c.identifier
            count, first, last = 0, None, None
            dropped = False
            row = self.msg.get(c.rowid)
            if row is not None:
                if _is_int(row[1]) and _is_int(row[2]):
                    count, first, last = row
                else:
                    dropped = True            # a date that is not an integer fails the whole row
            media_count, media_last = 0, None
            ids, seen_date = set(), None
            for date, atts in self.media.get(c.rowid, ()):
                ok = [a for a in atts if a in attachments
                      and allowlisted(attachments[a].mime, attachments[a].recorded_path)]
                if ok:
                    ids.update(ok)
                    seen_date = _max(seen_date, date)
            if ids:
                if _is_int(seen_date):
                    media_count, media_last = len(ids), seen_date
                else:
                    dropped = True
            latest = last if media_last is None else media_last if last is None else max(last, media_last)
            summary = {
                "chatId": c.identifier, "displayName": name, "identifier": c.identifier,
                "messageCount": count, "mediaCount": media_count, "isGroup": is_group,
                "firstActivity": date_text(first, self.schema), "lastActivity": date_text(latest, self.schema),
                "members": [{"name": n if n != h else None, "identifier": h} for h, n in zip(members, names)]
                if is_group else [],
                "chatRowIds": [c.rowid], "countRowDropped": dropped,
            }
            if c.identifier in by_id:
                first_seen = by_id[c.identifier]
                first_seen["messageCount"] += count
                first_seen["mediaCount"] += media_count
                for key, pick in (("firstActivity", min), ("lastActivity", max)):
                    vals = [v for v in (first_seen[key], summary[key]) if v is not None]
                    first_seen[key] = pick(vals) if vals else None
                known = {m["identifier"] for m in first_seen["members"]}
                first_seen["members"] += [m for m in summary["members"] if m["identifier"] not in known]
                first_seen["chatRowIds"].append(c.rowid)
                first_seen["countRowDropped"] = first_seen["countRowDropped"] or dropped
                continue
            by_id[c.identifier] = summary
            out.append(summary)
        return out
