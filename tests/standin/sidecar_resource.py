#!/usr/bin/env python3
"""Builds a resource folder in which the program finds the sidecar stand-in at the
place it looks for the real sidecar (point QUILLMARK_RESOURCE_DIR at it).

    sidecar_resource.py DIR     creates DIR/sidecars/quillmark-sidecar-x64/quillmark-sidecar
                                (a symbolic link to sidecar.py) and prints DIR
"""

import os
import sys

RELATIVE = os.path.join("sidecars", "quillmark-sidecar-x64", "quillmark-sidecar")
STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sidecar.py")


def make_resource_dir(resource_dir):
    """Gives the path of the linked executable inside resource_dir."""
    target = os.path.join(resource_dir, RELATIVE)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        os.remove(target)
    os.symlink(STANDIN, target)
    return target


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.stderr.write("usage: sidecar_resource.py DIR\n")
        sys.exit(2)
    make_resource_dir(sys.argv[1])
    print(sys.argv[1])
