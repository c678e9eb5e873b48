"""WhatsApp's ChatStorage.sqlite inside a phone backup, its media files, and
what a correct WhatsApp reader must find (no bounds, every chat)."""

from __future__ import annotations

import random
import sqlite3
import uuid

from . import media
from .messages import APPLE_EPOCH, INT32, INT64

# The backup domain of WhatsApp's shared app-group container, as phones write it.
WA_DOMAIN = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared"
CHAT_STORAGE = "ChatStorage.sqlite"
AUDIO_EXT = ("opus", "m4a", "aac", "mp3", "ogg", "oga", "wav")
IMAGE_EXT = ("jpg", "jpeg", "png", "gif", "webp", "heic", "heif")
VIDEO_EXT = ("mp4", "m4v", "mov", "avi", "mkv", "webm", "3gp", "3gpp")

SCHEMA = """
CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZSESSIONTYPE INTEGER,
    ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR, ZGROUPINFO INTEGER, ZLASTMESSAGEDATE TIMESTAMP,
    ZARCHIVED INTEGER, ZUNREADCOUNT INTEGER);
CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZJID VARCHAR,
    ZPUSHNAME VARCHAR);
CREATE TABLE ZWAGROUPINFO (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER,
    ZCREATORJID VARCHAR, ZCREATIONDATE TIMESTAMP);
CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER,
    ZMEMBERJID VARCHAR, ZCONTACTNAME VARCHAR, ZFIRSTNAME VARCHAR, ZISADMIN INTEGER);
CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGEDATE TIMESTAMP,
    ZSENTDATE TIMESTAMP, ZFROMJID VARCHAR, ZTOJID VARCHAR, ZTEXT VARCHAR, ZMESSAGETYPE INTEGER,
    ZISFROMME INTEGER, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER, ZSTANZAID VARCHAR,
    ZMESSAGESTATUS INTEGER);
CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGE INTEGER,
    ZMEDIALOCALPATH VARCHAR, ZFILESIZE INTEGER, ZMOVIEDURATION INTEGER, ZTITLE VARCHAR, ZMEDIAURL VARCHAR,
    ZLATITUDE FLOAT, ZLONGITUDE FLOAT);
CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);
CREATE INDEX ZWAMESSAGE_ZMEDIAITEM_INDEX ON ZWAMESSAGE (ZMEDIAITEM);
"""


def _ends(path, exts):
    return path is not None and any(path.lower().endswith("." + e) for e in exts)


def plausible_member_jid(jid: str) -> bool:
    user = jid.strip().split("@", 1)[0]
    if user.startswith("+"):
        user = user[1:]
    return bool(user) and all("0" <= c <= "9" for c in user)


def add_to_backup(b) -> dict:
    """Writes ChatStorage.sqlite and its media into builder `b`'s backup and
    returns the expected section of the JSON."""
    rng = random.Random(f"qm-fixture-wa:{b.seed}")
    sessions, push, members, msgs, items = [], [], [], [], []
    files = {}          # relative path in WA_DOMAIN -> (bytes, placement)
    n_people = max(2, min(50, b.n // 40 + 2))
    for k in range(n_people):
        jid = f"4479{(rng.getrandbits(24) + k):08d}@s.whatsapp.net"
        sessions.append([len(sessions) + 1, 0, jid, f"Person {k}", None])
        push.append((jid, f"push{k}"))
    groups = max(1, n_people // 3)
    for g in range(groups):
        jid = f"1203630{rng.getrandbits(32):010d}@g.us"
        spk = len(sessions) + 1
        sessions.append([spk, 1, jid, f"WA Group {g}", g + 1])
        for s in rng.sample(sessions[:n_people], min(n_people, 3)):
            members.append([len(members) + 1, spk, s[2], s[3], s[3].split()[0]])
    odd = b.odd
    if odd:
        sessions.append([len(sessions) + 1, 2, "status@broadcast", "Status", None])
        sessions.append([len(sessions) + 1, 0, None, "No JID", None])
        sessions.append([len(sessions) + 1, 0, "", "Empty JID", None])
        push.append(("4479000000@s.whatsapp.net", None))
        gpk = next(s[0] for s in sessions if s[1] == 1)
        members.append([len(members) + 1, gpk, "abc123@s.whatsapp.net", "Letters", None])
        members.append([len(members) + 1, None, "447900000001@s.whatsapp.net", "No session", None])
        members.append([len(members) + 1, gpk, None, "No JID", None])
    chat_sessions = [s for s in sessions if s[1] in (0, 1) and s[2]]
    t = 700_000_000.0 + (b.seed % 1000) * 3600
    count = max(8, min(200_000, b.n // 4))

    def add_media(msg_pk, path, data, placement="ok", duration=0, title=None):
        pk = len(items) + 1
        items.append([pk, msg_pk, path, len(data) if data else 0, duration, title])
        if path:
            files["Message/" + path] = (data, placement)
        return pk

    def add_msg(session, text, mtype=0, path=None, data=None, placement="ok", date="auto", from_me=None,
                stanza="auto", duration=0, why=""):
        nonlocal t
        t += 41.25
        pk = len(msgs) + 1
        fm = (1 if rng.random() < 0.4 else 0) if from_me is None else from_me
        gm = None
        # Incoming messages carry the chat's JID; in a group the sender is the member row.
        from_jid = None if fm else session[2]
        if session[1] == 1 and not fm:
            mem = [m for m in members if m[1] == session[0] and m[2]]
            if mem:
                gm = mem[rng.randrange(len(mem))][0]
        media_pk = add_media(pk, path, data, placement, duration) if (path is not None or data is not None) else None
        msgs.append([pk, t if date == "auto" else date, from_jid, text, mtype, fm, session[0], gm, media_pk,
                     uuid.UUID(int=rng.getrandbits(128)).hex[:20].upper() if stanza == "auto" else stanza, why])
        return pk

    def mpath(session, ext):
        return f"Media/{session[2]}/{rng.randrange(16):x}/{rng.randrange(16):x}/{uuid.UUID(int=rng.getrandbits(128))}.{ext}"

    for i in range(1, count + 1):
        s = chat_sessions[rng.randrange(len(chat_sessions))]
        if i % 7 == 0:
            add_msg(s, None, 1, mpath(s, "jpg"), media.media_bytes("jpg", i % 5)[0])
        elif i % 11 == 0:
            add_msg(s, None, 3, mpath(s, "opus"), media.stub_bytes("opus", i))
        elif i % 13 == 0:
            add_msg(s, None, 2, mpath(s, "mp4"), media.stub_bytes("mp4", i))
        elif i % 17 == 0:
            add_msg(s, None, 8, mpath(s, "pdf"), media.stub_bytes("pdf", i))
        elif i % 19 == 0:
            add_msg(s, None, 8, mpath(s, "png"), media.media_bytes("png", i % 5)[0])
        else:
            add_msg(s, " ".join(rng.choice(("hola", "ok", "see", "you", "at", "nine", "🙂", "thanks")) for _ in range(5)))
    if odd:
        s0 = chat_sessions[0]
        add_msg(s0, "no date", date=None, why="NULL ZMESSAGEDATE")
        add_msg(s0, "from me two", from_me=2, why="ZISFROMME 2")
        add_msg(s0, "null from me", from_me=None, why="placeholder")
        msgs[-1][5] = None
        msgs[-1][10] = "ZISFROMME NULL"
        add_msg(s0, None, 3, mpath(s0, "OPUS"), media.stub_bytes("opus", 1), why="type 3, .OPUS in capitals")
        add_msg(s0, "clip", 1, mpath(s0, "mov"), media.stub_bytes("mov", 1), why="type 1 with a .mov path")
        add_msg(s0, "   ", why="blank text, no media")
        add_msg(s0, "empty stanza", stanza="", why="ZSTANZAID empty")
        add_msg(next(s for s in sessions if s[1] == 2), "status text", why="session type 2")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 9)[0], duration=1.5,
                why="ZMOVIEDURATION real")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 8)[0], placement="not_in_manifest",
                why="media not in manifest")
        add_msg(s0, None, 1, mpath(s0, "jpg"), b"", placement="ok", why="zero-byte media file")
        add_msg(s0, None, 1, mpath(s0, "jpg"), media.media_bytes("jpg", 7)[0], placement="missing_blob",
                why="media blob missing")
        add_msg(s0, "empty path media", 1, "", b"x", why="media row with empty path")

    # ---- write the database and the media files
    tmp = b.root / "wa.building"
    con = sqlite3.connect(tmp)
    con.execute("PRAGMA synchronous=OFF")
    con.executescript(SCHEMA)
    with con:
        con.executemany("INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME,"
                        " ZGROUPINFO) VALUES (?,4,1,?,?,?,?)", sessions)
        con.executemany("INSERT INTO ZWAPROFILEPUSHNAME (Z_ENT, Z_OPT, ZJID, ZPUSHNAME) VALUES (9,1,?,?)", push)
        con.executemany("INSERT INTO ZWAGROUPMEMBER (Z_PK, Z_ENT, Z_OPT, ZCHATSESSION, ZMEMBERJID, ZCONTACTNAME,"
                        " ZFIRSTNAME) VALUES (?,6,1,?,?,?,?)", members)
        con.executemany("INSERT INTO ZWAMESSAGE (Z_PK, Z_ENT, Z_OPT, ZMESSAGEDATE, ZFROMJID, ZTEXT, ZMESSAGETYPE,"
                        " ZISFROMME, ZCHATSESSION, ZGROUPMEMBER, ZMEDIAITEM, ZSTANZAID) VALUES (?,8,1,?,?,?,?,?,?,?,?,?)",
                        [m[:10] for m in msgs])
        con.executemany("INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZFILESIZE,"
                        " ZMOVIEDURATION, ZTITLE) VALUES (?,7,1,?,?,?,?,?)", items)
    con.close()
    fid = b.bw.add_existing(WA_DOMAIN, CHAT_STORAGE, tmp)
    resolved = {}
    for rel, (data, placement) in files.items():
        if placement == "ok":
            b.bw.add_file(WA_DOMAIN, rel, data)
            resolved[rel] = bool(data)
        elif placement == "missing_blob":
            b.bw.add_file(WA_DOMAIN, rel, data, write_blob=False)

    # ---- expected answer
    by_session = {s[0]: s for s in sessions}
    item_by_pk = {i[0]: i for i in items}
    exp_msgs, in_scope_pks, per_session = [], set(), {}
    for pk, date, from_jid, text, mtype, fm, spk, gm, mpk, stanza, why in msgs:
        s = by_session.get(spk)
        path = item_by_pk[mpk][2] if mpk in item_by_pk else None
        type_ok = mtype in (0, 1, 2) or (mtype == 3 and _ends(path, AUDIO_EXT)) or (mtype == 8 and _ends(path, IMAGE_EXT))
        in_scope = (s is not None and s[1] in (0, 1) and type_ok and not _ends(path, VIDEO_EXT)
                    and ((text is not None and text.strip(" ") != "") or mpk is not None))
        if not in_scope:
            continue
        in_scope_pks.add(pk)
        per_session[spk] = per_session.get(spk, 0) + 1
        if b.full:
            exp_msgs.append({"z_pk": pk, "date": None if date is None else int(date) + APPLE_EPOCH,
                             "date_is_current_time": date is None, "from_jid": from_jid, "text": text,
                             "message_type": mtype, "is_from_me": bool(fm), "chat_session": spk,
                             "group_member": gm, "media_item": mpk, "stanza_id": stanza or None, "odd": why})
    exp_items = []
    for pk, mpk, path, size, duration, title in items:
        if mpk not in in_scope_pks or not path:
            continue
        maps = isinstance(duration, int)
        rel = "Message/" + path
        entry = {"z_pk": pk, "message": mpk, "local_path": path, "relative_path": rel, "row_maps": maps,
                 "resolved": bool(maps and resolved.get(rel, False))}
        exp_items.append(entry)
    kept_members = [m for m in members if m[2] is not None and m[1] is not None]
    return {
        "domain": WA_DOMAIN, "relative_path": CHAT_STORAGE, "file_id": fid,
        "sessions": [{"z_pk": s[0], "session_type": s[1], "contact_jid": s[2], "partner_name": s[3],
                      "group_info": s[4]} for s in sessions if s[1] in (0, 1) and s[2]],
        "push_names": sum(1 for j, n in push if j is not None and n is not None),
        "group_members": {"kept": sum(1 for m in kept_members if plausible_member_jid(m[2])),
                          "skipped_non_jid": sum(1 for m in kept_members if not plausible_member_jid(m[2])),
                          "dropped_rows": sum(1 for m in members if m[2] is not None and m[1] is None)},
        "counts": {"messages": len(in_scope_pks), "per_session": {str(k): v for k, v in sorted(per_session.items())},
                   "media_items": sum(1 for e in exp_items if e["row_maps"]),
                   "media_resolved": sum(1 for e in exp_items if e["resolved"])},
        "messages": exp_msgs if b.full else None,
        "media_items": exp_items,
    }
