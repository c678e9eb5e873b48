#!/usr/bin/env python3
"""Writes a synthetic phone backup (or a Mac home folder) and, beside it, the
JSON file of what a correct reader must find in it.

  python3 tests/standin/gen_backup.py --out DIR --seed N --messages M
      [--kind phone|mac-home] [--schema modern|legacy] [--odd-rows]
      [--with-whatsapp] [--with-photos] [--photos-wal frames|empty|none]
      [--filler-files F] [--missing-blobs K] [--udid ID]
      [--expected auto|full|summary] [--heic-source auto|realdata|heif-enc|none]
      [--chats N] [--attachments N] [--attachment-bytes B] [--unwritten-attachments K]
      [--recently-deleted K] [--sms-wal] [--edge-dates] [--mac-only-messages K]
      [--newer K] [--late K] [--before-newer] [--mac-lacks K] [--mac-extra K]
      [--wa-messages N] [--wa-chats N] [--wa-media N] [--wa-schema full|no-title|no-push-names] [--wa-wal]
      [--wa-newer N] [--wa-late N]
      [--photos-count N] [--photos-large N] [--photos-location media|library|both|missing|library-missing]
      [--photos-schema full|name-scan|no-optional|no-hidden-kind]

Prints the description of what was built as one JSON object on standard
output (without the GUID list, which the expected file holds).
"""

from __future__ import annotations

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from fixture_lib import build_backup, build_mac_home  # noqa: E402


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, help="folder that receives <udid>/ (or home/) and the expected JSON")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--messages", type=int, default=50, help="ordinary messages (odd rows come on top)")
    p.add_argument("--kind", choices=("phone", "mac-home"), default="phone")
    p.add_argument("--schema", choices=("modern", "legacy"), default="modern")
    p.add_argument("--odd-rows", action="store_true", help="add the malformed and edge-case rows")
    p.add_argument("--with-whatsapp", action="store_true", help="add ChatStorage.sqlite and its media (phone)")
    p.add_argument("--with-photos", action="store_true", help="add Photos.sqlite with a write-ahead log (phone)")
    p.add_argument("--photos-wal", choices=("frames", "empty", "none"), default="frames",
                   help="Photos.sqlite with pending log frames, an empty listed log, or no log")
    p.add_argument("--filler-files", type=int, default=0, help="extra small files in HomeDomain (phone)")
    p.add_argument("--missing-blobs", type=int, default=0,
                   help="how many filler files are listed but not written (an interrupted backup)")
    p.add_argument("--udid", help="backup folder name (letters, digits and '-')")
    p.add_argument("--expected", choices=("auto", "full", "summary"), default="auto",
                   help="per-message detail in the expected JSON (auto: full up to 50,000 messages)")
    p.add_argument("--heic-source", choices=("auto", "realdata", "heif-enc", "none"), default="auto")
    m = p.add_argument_group("messages")
    m.add_argument("--chats", type=int, help="exactly this many chat rows (at least 3): a fifth groups of 3, 5, 2 "
                   "and 4 members, one in twenty of the rest SMS twins of a number's chat")
    m.add_argument("--attachments", type=int, help="ordinary attachments, spread evenly over the messages, all of "
                   "kinds the reader allows (default: every 12th message or so, all kinds)")
    m.add_argument("--attachment-bytes", type=int, default=0,
                   help="grow each ordinary attachment's file to this many bytes (valid files, seeded filler)")
    m.add_argument("--unwritten-attachments", type=int, default=0,
                   help="this many ordinary attachments are in the database (and the manifest) but their files "
                        "were never written")
    m.add_argument("--recently-deleted", type=int,
                   help="add chat_recoverable_message_join (iOS 16+) and move this many messages there (0: the "
                        "table, empty); modern schema only")
    m.add_argument("--sms-wal", action="store_true",
                   help="the newest tenth of the messages only in sms.db-wal (chat.db-wal), listed with -shm")
    m.add_argument("--edge-dates", action="store_true",
                   help="messages in the last second of a UTC day and around 2001-01-01T00:00:00Z")
    m.add_argument("--mac-only-messages", type=int, default=0,
                   help="(mac-home) this many more messages, in chats with people the phone has not talked to")
    m.add_argument("--newer", type=int, default=0,
                   help="this many more messages that reached the phone after its first backup (dated an hour "
                        "after that backup's time and later); a phone backup with them (or with WhatsApp rows of "
                        "--wa-newer/--wa-late) is the later backup, made three hours after the first")
    m.add_argument("--late", type=int, default=0,
                   help="(phone) this many more messages that reached the phone after its first backup although "
                        "dated inside the history it held (rows after every other); a backup with them is the "
                        "later backup")
    m.add_argument("--before-newer", action="store_true",
                   help="(phone) the first backup: without the --newer, --late, --wa-newer and --wa-late rows")
    m.add_argument("--mac-lacks", type=int, default=0,
                   help="(mac-home) of the ordinary and newer messages, about this many (spread evenly, those "
                        "without attachments) are not in the Mac's store")
    m.add_argument("--mac-extra", type=int, default=0,
                   help="(mac-home) this many more messages in the phone's own chats that only the Mac's store has")
    w = p.add_argument_group("WhatsApp (with --with-whatsapp)")
    w.add_argument("--wa-messages", type=int, help="ordinary WhatsApp messages (default messages/4, 8 to 200,000)")
    w.add_argument("--wa-chats", type=int, help="individual and group chats together (at least 2; a quarter groups)")
    w.add_argument("--wa-media", type=int, help="of the ordinary messages, this many carry media, all of kinds in "
                   "scope (images, HEIC, type-8 PNG, voice notes); default a fixed share with videos and PDFs")
    w.add_argument("--wa-schema", choices=("full", "no-title", "no-push-names"), default="full",
                   help="ChatStorage.sqlite without ZWAMEDIAITEM.ZTITLE, or without ZWAPROFILEPUSHNAME")
    w.add_argument("--wa-wal", action="store_true",
                   help="the newest tenth of the messages only in ChatStorage.sqlite-wal (listed with -shm)")
    w.add_argument("--wa-newer", type=int, help="this many more WhatsApp messages after the first backup")
    w.add_argument("--wa-late", type=int,
                   help="this many WhatsApp rows that reached the phone late: the highest keys, dated inside "
                        "the history the first backup held")
    ph = p.add_argument_group("photo library (with --with-photos)")
    ph.add_argument("--photos-count", type=int, help="ordinary assets (default messages/10, 10 to 5,000)")
    ph.add_argument("--photos-large", type=int, help="how many JPEGs are 12-megapixel photos (Exif orientation and GPS)")
    ph.add_argument("--photos-location", choices=("media", "library", "both", "missing", "library-missing"),
                    help="where Manifest.db lists Photos.sqlite (default media: Media/PhotoData)")
    ph.add_argument("--photos-schema", choices=("full", "name-scan", "no-optional", "no-hidden-kind"),
                    help="the library's schema variant (default full)")
    a = p.parse_args(argv)
    kw = dict(seed=a.seed, messages=a.messages, schema=a.schema, odd_rows=a.odd_rows, expected=a.expected,
              heic_source=a.heic_source, chats=a.chats, attachments=a.attachments,
              attachment_bytes=a.attachment_bytes, unwritten_attachments=a.unwritten_attachments,
              recently_deleted=a.recently_deleted, sms_wal=a.sms_wal, edge_dates=a.edge_dates,
              mac_only_messages=a.mac_only_messages, newer=a.newer, before_newer=a.before_newer,
              mac_lacks=a.mac_lacks, mac_extra=a.mac_extra, late=a.late)
    for key in ("wa_messages", "wa_chats", "wa_media", "wa_newer", "wa_late"):
        if getattr(a, key) is not None:
            kw[key] = getattr(a, key)
    if a.wa_schema != "full":
        kw["wa_schema"] = a.wa_schema
    if a.wa_wal:
        kw["wa_wal"] = True
    for key in ("photos_count", "photos_large", "photos_location", "photos_schema"):
        if getattr(a, key) is not None:
            kw[key] = getattr(a, key)
    try:
        if a.kind == "phone":
            desc = build_backup(a.out, udid=a.udid, with_whatsapp=a.with_whatsapp, with_photos=a.with_photos,
                                photos_wal=a.photos_wal, filler_files=a.filler_files,
                                missing_blobs=a.missing_blobs, **kw)
        else:
            desc = build_mac_home(a.out, **kw)
    except ValueError as e:
        print(f"gen_backup: {e}", file=sys.stderr)
        return 2
    desc.pop("guids", None)
    json.dump(desc, sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
