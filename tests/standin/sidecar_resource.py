#!/usr/bin/env python3
"""Builds a resource folder in which the program finds the sidecar stand-in at the
place it looks for the real sidecar (point QUILLMARK_RESOURCE_DIR at it).

    sidecar_resource.py DIR     creates DIR/sidecars/quillmark-sidecar-x64/quillmark-sidecar
                                (a launcher of sidecar.py) and prints DIR

The launcher starts sidecar.py with the interpreter that runs this script, named by
its real path: a version manager's "python3" shim can take a second or more to start
on a loaded machine, which every sidecar call would pay again.
"""

import os
import shlex
import sys

RELATIVE = os.path.join("sidecars", "quillmark-sidecar-x64", "quillmark-sidecar")
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sidecar.py")


def make_resource_dir(resource_dir):
    """Gives the path of the linked executable inside resource_dir."""
    target = os.path.join(resource_dir, RELATIVE)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    python = os.path.realpath(sys.executable)
    with open(target, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (shlex.quote(python), shlex.quote(STANDIN)))
    os.chmod(target, 0o755)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: sidecar_resource.py DIR\n")
        sys.exit(2)
    make_resource_dir(sys.argv[1])
    print(sys.argv[1])
