#!/usr/bin/env python3
"""A local update host for tests: offers one signed program file to the updater.

    update_host.py --dir DIR --file FILE --version V --secret-key KEY [--notes TEXT]

Copies FILE to DIR/files/quillmark-V, signs the copy with the minisign secret key KEY
(made with `minisign -G -W`, so signing asks for no password), and writes the manifest
DIR/macos-prod-dmg/latest.json (the path the program asks for):

    {"version": V, "notes": TEXT, "pub_date": now,
     "platforms": {"linux-x86_64": {"url": <the copy>, "signature": base64(.minisig)}}}

Then serves DIR on 127.0.0.1 (a free port) and prints its base URL, e.g.
"http://127.0.0.1:45678", as the first line on stdout once it listens. Every request
is logged on stderr ("GET /path").
"""

import argparse
import base64
import datetime
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys

from parent_watch import exit_with_parent


def sign(secret_key, path, version):
    subprocess.run(
        ["minisign", "-S", "-s", secret_key, "-m", path, "-x", path + ".minisig",
         "-t", f"quillmark {version} test update"],
        check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    with open(path + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode("ascii")


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))
        sys.stderr.flush()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True)
    ap.add_argument("--file", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--secret-key", required=True)
    ap.add_argument("--notes", default="Faster backups.")
    args = ap.parse_args(argv)
    exit_with_parent()

    files = os.path.join(args.dir, "files")
    os.makedirs(files, exist_ok=True)
    os.makedirs(os.path.join(args.dir, "macos-prod-dmg"), exist_ok=True)
    name = f"quillmark-{args.version}"
    shutil.copyfile(args.file, os.path.join(files, name))
    signature = sign(args.secret_key, os.path.join(files, name), args.version)

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=args.dir))
    base = f"http://127.0.0.1:{server.server_address[1]}"
    manifest = {
        "version": args.version,
        "notes": args.notes,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {"linux-x86_64": {"url": f"{base}/files/{name}", "signature": signature}},
    }
    with open(os.path.join(args.dir, "macos-prod-dmg", "latest.json"), "w") as f:
        json.dump(manifest, f)
    print(base, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
