"""Synthetic phone backups and Mac home folders for tests and benchmarks.

`build_backup` and `build_mac_home` write the folders and, beside them, a JSON
file of what a correct reader must find; both return a description (paths,
counts, GUIDs, odd rows). The command line is tests/standin/gen_backup.py.
"""

from .build import build_backup, build_mac_home, default_udid  # noqa: F401
