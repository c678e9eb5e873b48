#!/usr/bin/env python3
"""Writes a synthetic phone backup (or a Mac home folder) and, beside it, the
JSON file of what a correct reader must find in it.

  python3 tests/standin/gen_backup.py --out DIR --seed N --messages M
      [--kind phone|mac-home] [--schema modern|legacy] [--odd-rows]
      [--with-whatsapp] [--with-photos] [--photos-wal frames|empty|none]
      [--filler-files F] [--missing-blobs K] [--udid ID]
      [--expected auto|full|summary] [--heic-source auto|realdata|heif-enc|none]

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
    a = p.parse_args(argv)
    kw = dict(seed=a.seed, messages=a.messages, schema=a.schema, odd_rows=a.odd_rows, expected=a.expected,
              heic_source=a.heic_source)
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
