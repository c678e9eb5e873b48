#!/usr/bin/env python3
"""Stand-in for the device-access sidecar, for tests and machines without a phone.

It speaks the sidecar's command line and its JSON-line answers:

    list
    info           --udid UDID
    pair           --udid UDID
    validate-pair  --udid UDID
    check-env
    encryption-off --udid UDID --password-stdin      (password + LF on stdin)
    backup         --udid UDID --dir ROOT [--full]

One-shot sub-commands print one JSON object per line on stdout, the answer last;
a failure answer is {"ok": false, "error": CODE, "detail": TEXT}.  "backup" prints
its event stream ("started", "progress", "complete", "cancelled") and writes a real
backup folder ROOT/UDID (Manifest.db, Info.plist, Status.plist, Manifest.plist and
the hashed files).  Diagnostics go to stderr only.

What the phones are and how each call behaves comes from the JSON scenario file
named by QUILLMARK_SIDECAR_SCENARIO (examples in sidecar_scenarios/).  State kept
across calls (pairing, encryption, a backup step's "setDevice", per-command call
counts) lives in the file named by QUILLMARK_SIDECAR_STATE, else the scenario's
"stateFile" (relative to the scenario's folder); without either every call
starts from the scenario.
Every call is appended as one JSON line to QUILLMARK_SIDECAR_LOG when set; a
password read from stdin never reaches that log.

Scenario keys (all optional):
  "description"   free text.
  "stateFile"     path of the state file (see above).
  "env"           check-env answer fields: "platform", "appleDriverInstalled",
                  "usbmuxdReachable" (false also makes "list" fail with
                  UsbMuxdUnavailable), "sidecarVersion", "pymobiledevice3Version".
  "devices"       list of phones:
      "udid" (required), "name", "ios", "productType", "buildVersion",
      "serialNumber", "deviceFreeBytes", "deviceTotalBytes",
      "deviceRestoreAvailableBytes"   -> the info record (optional ones only when given)
      "paired" (default true)         trust; "pair" sets it true in the state
      "willEncrypt" (default false), "encryptionPassword"
                                      encryption-off with that password clears it
      "connected" (default true)      false: not listed; calls for it fail with
                                      DeviceDisconnectedOrTimeout
      "locked" (default false)        calls for it fail with DeviceLocked
      "onPair": "accept" | "deny" (answers paired false) | "error" (TrustRequiredOrDenied)
      "unpairedInfo": "record" (default) | "refuse"   while not paired, info answers the
                                      record (paired false) or, as a phone that has not
                                      trusted this computer, fails with
                                      PairingInvalidOrMissing
      "pairingStaleReason"            validate-pair answers valid false with this reason
      "commands"                      per-device scripts, as the scenario's "commands"
      "backup"                        per-device backup script, as the scenario's "backup"
  "commands"      {sub-command: action or [action per call, the last repeats]};
                  an action replaces the phone's own behaviour for that call:
      "stderr": [texts]     diagnostics written first
      "stdout": [lines]     lines before the answer
      "delaySec": n         wait before answering
      "hang": true          never answer; sleep until killed
      "answer": line        the answer line instead of the phone's own
      "fail": {"error", "detail"}   answer {"ok": false, ...} (keys left out when null)
      "noAnswer": true      print no answer line
      "stdoutAfter": [lines]  lines after the answer (e.g. "" for a trailing empty line)
      "signal": n           kill itself with that signal after the output
      "exitCode": n         exit code (default 0, 1 after a failure answer)
                  Only the phone's own behaviour changes the state (pairing,
                  encryption); a scripted "answer" or "fail" does not.
  "backupFiles"   default file list of every backup (see "files").
  "backupFrom"    a backup folder (one holding Manifest.db, as tests/standin/
                  gen_backup.py writes it; relative to the scenario's folder or
                  absolute): every backup then writes that folder's files (the
                  listed ones it holds, under their own fileIDs) through its
                  progress steps and ends with that folder's Manifest.db rows,
                  so the backup holds a real sms.db, ChatStorage.sqlite,
                  Photos.sqlite and media.  Also per device and per attempt,
                  which take precedence.
  "missingFiles"  [patterns] (shell-style, matched against a file's relativePath):
                  the backup never writes the files that match, yet lists them
                  in its Manifest.db and ends complete, as a phone whose transfer
                  lost files without saying so.  Also per device and per
                  attempt, which take precedence.
  "backup"        {"attempts": [attempt per backup call, the last repeats]}:
      "before": {"fail": {"error", "detail"}, "exitCode"}  fail before anything
      "mode": "full" | "incremental" | any text  announced mode (default: full
              with --full or without ROOT/UDID/Manifest.db, else incremental)
      "files": [{"domain", "relativePath", one of "text" | "hex" | "copyFrom"
               (path, relative to the scenario) | "sqlite" (SQL statements) |
               "size" (filler bytes, default 64), "flags" (default 1)}]
      "manifestAt": "end" (default) | "start"   when Manifest.db is written
      "steps": [step], default progress 0, 25, 50, 75, 100; each step may hold
          "waitFor" (a file, relative to the scenario: the step waits until it
          exists, so a test can hold a backup at a known point), "delaySec",
          "stderr", and one or more of, in this order:
          "progress": n   write that share of the files, print a progress event
          "line": line    print any line (ok:true lines, bad events, bad UTF-8)
          "setDevice": {field: value}   change the phone in the state, as pairing
                      does; {"connected": false} is a phone unplugged: no longer
                      listed, and calls for it fail as for a missing phone (needs
                      a state file)
          "linkDrop": true | {"error" (default LockdowndConnectFailed), "detail",
                      "exitCode" (default 1)}   print the failure line and exit
          "fail": {"error", "detail", "exitCode"}   the same with any code
          "cancelled": true   print {"event": "cancelled"}
          "hang": true        stop output and sleep until killed
          "exit": n           exit now without a complete event
      "emitStarted", "emitComplete" (default true)
      "durationSec"   the complete event's figure (default: measured)
      "after": [lines]   lines after the complete event
      "keepOpenSec": n   keep the output open after the end
      "exitCode": n      final exit code (default 0)
  A line is a text (written as it is, plus LF), {"$raw": text} or
  {"$hex": "c3 28 0a"} (written verbatim, no LF added), or any other JSON
  value (written compactly, plus LF).

A backup refuses, before its "started" event, a phone that is missing, locked
(DeviceLocked), not paired (PairingInvalidOrMissing) or encrypted
(EncryptedBackupPasswordRequired), and a ROOT that does not exist (BackupFailed).
It writes ROOT/UDID/{Info.plist, Manifest.plist, Status.plist, Manifest.db} and
each file under "<fileID[0:2]>/<fileID>", fileID = sha1("<domain>-<relativePath>");
a file already there with its size is kept, so a respawned backup resumes.

Exit codes: 0 answer given, 1 failure answer (or a scenario's own code),
2 bad command line or unusable scenario.
"""

import argparse
import contextlib
import datetime
import fcntl
import fnmatch
import hashlib
import json
import math
import os
import plistlib
import select
import shutil
import signal
import sqlite3
import sys
import time
import uuid

from parent_watch import exit_with_parent

PASSWORD_MARKER = "<password>"
ARGV_PASSWORD_MARKER = "<password-on-argv>"
DEFAULT_PROGRESS = [0, 25, 50, 75, 100]


class ScenarioError(Exception):
    """The scenario file cannot be used; reported on stderr with exit code 2."""


class Finished(Exception):
    """Ends the invocation with an exit code after its output is written."""

    def __init__(self, code, outcome):
        super().__init__(outcome)
        self.code = code
        self.outcome = outcome


# --------------------------------------------------------------------------- output


class Out:
    """Unbuffered writers for stdout and stderr, so a test that kills us mid-stream
    has seen everything written before the kill."""

    @staticmethod
    def _write(fd, data):
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]

    @classmethod
    def stdout_bytes(cls, data):
        cls._write(1, data)

    @classmethod
    def stdout_line(cls, script):
        """Write one scripted line: a text is written as it is plus LF; {"$raw": text} and
        {"$hex": "c3 28 0a"} are written verbatim with no LF added; any other JSON value
        is written compactly plus LF."""
        if isinstance(script, str):
            cls.stdout_bytes(script.encode("utf-8") + b"\n")
        elif isinstance(script, dict) and set(script) == {"$raw"}:
            cls.stdout_bytes(str(script["$raw"]).encode("utf-8"))
        elif isinstance(script, dict) and set(script) == {"$hex"}:
            try:
                data = bytes.fromhex(str(script["$hex"]))
            except ValueError as exc:
                raise ScenarioError(f"bad $hex line: {exc}") from None
            cls.stdout_bytes(data)
        else:
            cls.stdout_bytes(json.dumps(script, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")

    @classmethod
    def stderr_line(cls, text):
        cls._write(2, str(text).encode("utf-8", "replace") + b"\n")


def failure(code, detail):
    answer = {"ok": False}
    if code is not None:
        answer["error"] = code
    if detail is not None:
        answer["detail"] = detail
    return answer


# --------------------------------------------------------------------------- state


class State:
    """Scenario state shared by every invocation: per-command call counts and the
    phones' changed trust and encryption.  Read-modify-write under an flock so the
    polling's calls and a command's call can run at the same time."""

    def __init__(self, path):
        self.path = path

    @contextlib.contextmanager
    def locked(self):
        if not self.path:
            yield {"counts": {}, "devices": {}}
            return
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
        with open(self.path + ".lock", "a+") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                data = {"counts": {}, "devices": {}}
                try:
                    with open(self.path, "r", encoding="utf-8") as f:
                        loaded = json.load(f)
                    if isinstance(loaded, dict):
                        data["counts"] = dict(loaded.get("counts") or {})
                        data["devices"] = dict(loaded.get("devices") or {})
                except FileNotFoundError:
                    pass
                except (OSError, ValueError) as exc:
                    raise ScenarioError(f"state file {self.path} unreadable: {exc}") from None
                yield data
                tmp = self.path + ".tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(data, f, indent=1, sort_keys=True)
                os.replace(tmp, self.path)
            finally:
                fcntl.flock(lock, fcntl.LOCK_UN)

    def next_invocation(self, subcommand):
        """Counts this call; gives its 0-based number among calls of the sub-command."""
        with self.locked() as data:
            n = int(data["counts"].get(subcommand, 0))
            data["counts"][subcommand] = n + 1
            return n

    def device_overrides(self, udid):
        with self.locked() as data:
            return dict(data["devices"].get(udid) or {})

    def set_device(self, udid, **changes):
        with self.locked() as data:
            entry = dict(data["devices"].get(udid) or {})
            entry.update(changes)
            data["devices"][udid] = entry


# --------------------------------------------------------------------------- scenario


class Scenario:
    def __init__(self, path):
        self.path = path
        self.base_dir = os.path.dirname(os.path.abspath(path)) if path else os.getcwd()
        if path:
            try:
                with open(path, "r", encoding="utf-8") as f:
                    self.data = json.load(f)
            except (OSError, ValueError) as exc:
                raise ScenarioError(f"scenario {path} unreadable: {exc}") from None
        else:
            self.data = {}
        if not isinstance(self.data, dict):
            raise ScenarioError("scenario must be a JSON object")
        devices = self.data.get("devices", [])
        if not isinstance(devices, list) or not all(isinstance(d, dict) and isinstance(d.get("udid"), str) for d in devices):
            raise ScenarioError('"devices" must be a list of objects with a text "udid"')
        self.devices = devices
        state_path = os.environ.get("QUILLMARK_SIDECAR_STATE") or self.data.get("stateFile")
        self.state = State(self.resolve(state_path) if state_path else None)

    def resolve(self, path):
        return path if os.path.isabs(path) else os.path.join(self.base_dir, path)

    def device(self, udid):
        """The phone with that UDID, with the state's changes applied, or None."""
        for dev in self.devices:
            if dev["udid"] == udid:
                merged = dict(dev)
                merged.update(self.state.device_overrides(udid))
                return merged
        return None

    def connected_udids(self):
        return [d["udid"] for d in self.devices if self.device(d["udid"]).get("connected", True)]

    def passwords(self):
        return [d["encryptionPassword"] for d in self.devices if isinstance(d.get("encryptionPassword"), str) and d["encryptionPassword"]]

    def action(self, subcommand, udid, invocation):
        """The scripted behaviour of this call: the device's own "commands" entry
        first, then the scenario's; a list is taken per call (the last one repeats)."""
        sources = []
        if udid is not None:
            for dev in self.devices:
                if dev["udid"] == udid:
                    sources.append(dev.get("commands") or {})
        sources.append(self.data.get("commands") or {})
        for table in sources:
            if subcommand in table:
                return pick(table[subcommand], invocation)
        return None


def pick(entry, invocation):
    if isinstance(entry, list):
        if not entry:
            return None
        return entry[min(invocation, len(entry) - 1)]
    return entry


# --------------------------------------------------------------------------- one-shot answers


def device_record(dev):
    record = {"ok": True}
    for key in ("udid", "name", "ios", "productType"):
        record[key] = dev.get(key, {"name": "Test iPhone", "ios": "17.4", "productType": "iPhone14,2"}.get(key, ""))
    for key in ("buildVersion", "serialNumber"):
        if key in dev:
            record[key] = dev[key]
    record["willEncrypt"] = bool(dev.get("willEncrypt", False))
    record["paired"] = bool(dev.get("paired", True))
    for key in ("deviceFreeBytes", "deviceTotalBytes", "deviceRestoreAvailableBytes"):
        if key in dev:
            record[key] = dev[key]
    return record


def reachable_device(scenario, udid):
    """The phone for a call that talks to it, or raises the failure a real phone gives."""
    dev = scenario.device(udid)
    if dev is None or not dev.get("connected", True):
        raise Answer(failure("DeviceDisconnectedOrTimeout", "no device with this UDID is connected"))
    if dev.get("locked"):
        raise Answer(failure("DeviceLocked", "the device is locked; unlock it and try again"))
    return dev


class Answer(Exception):
    def __init__(self, value):
        super().__init__("answer")
        self.value = value


def default_answer(scenario, args, ctx):
    """The phone's own behaviour for a one-shot call, with its effect on the state."""
    env = dict(DEFAULT_ENV)
    env.update(scenario.data.get("env") or {})
    sub = args.subcommand
    try:
        if sub == "check-env":
            answer = {"ok": True}
            answer.update({k: env[k] for k in DEFAULT_ENV})
            return answer
        if sub == "list":
            if not env.get("usbmuxdReachable", True):
                return failure("UsbMuxdUnavailable", "cannot connect to usbmuxd")
            return {"ok": True, "udids": scenario.connected_udids()}
        dev = reachable_device(scenario, args.udid)
        if sub == "info":
            if not dev.get("paired", True) and dev.get("unpairedInfo", "record") == "refuse":
                return failure("PairingInvalidOrMissing", "this computer has no pairing record for the device")
            return device_record(dev)
        if sub == "pair":
            on_pair = dev.get("onPair", "accept")
            if on_pair == "deny":
                return {"ok": True, "paired": False}
            if on_pair == "error":
                return failure("TrustRequiredOrDenied", "the user did not trust this computer")
            scenario.state.set_device(args.udid, paired=True, pairingStaleReason=None)
            return {"ok": True, "paired": True}
        if sub == "validate-pair":
            if not dev.get("paired", True):
                return {"ok": True, "valid": False, "reason": "no pairing record for this device"}
            stale = dev.get("pairingStaleReason")
            if stale:
                return {"ok": True, "valid": False, "reason": stale}
            return {"ok": True, "valid": True}
        if sub == "encryption-off":
            if ctx["password"] is None:
                return failure("PasswordRequired", "no password line on standard input")
            if not dev.get("willEncrypt", False):
                return {"ok": True, "willEncrypt": False, "changed": False}
            if ctx["password"] != dev.get("encryptionPassword"):
                return failure("IncorrectPassword", "the backup password is incorrect")
            scenario.state.set_device(args.udid, willEncrypt=False)
            return {"ok": True, "willEncrypt": False, "changed": True}
    except Answer as ans:
        return ans.value
    raise ScenarioError(f"no default answer for {sub}")


DEFAULT_ENV = {
    "platform": "macos",
    "appleDriverInstalled": True,
    "usbmuxdReachable": True,
    "sidecarVersion": "0.0.0-standin",
    "pymobiledevice3Version": "0.0.0-standin",
}


def run_oneshot(scenario, args, ctx):
    action = scenario.action(args.subcommand, getattr(args, "udid", None), ctx["invocation"])
    if action is not None and not isinstance(action, dict):
        raise ScenarioError(f'commands entry for "{args.subcommand}" must be an object')
    action = action or {}
    for line in as_list(action.get("stderr")):
        Out.stderr_line(line)
    for line in as_list(action.get("stdout")):
        Out.stdout_line(line)
    delay(action.get("delaySec"))
    if action.get("hang"):
        raise_hang(ctx)
    if "answer" in action:
        answer = action["answer"]
    elif "fail" in action:
        fail = action["fail"] or {}
        answer = failure(fail.get("error"), fail.get("detail"))
    else:
        answer = default_answer(scenario, args, ctx)
    failed = isinstance(answer, dict) and answer.get("ok") is False
    if not action.get("noAnswer"):
        Out.stdout_line(answer)
    for line in as_list(action.get("stdoutAfter")):
        Out.stdout_line(line)
    if "signal" in action:
        ctx["record"]["outcome"] = "signal"
        ctx["record"]["signal"] = int(action["signal"])
        write_log(ctx)
        os.kill(os.getpid(), int(action["signal"]))
        time.sleep(5)
    code = action.get("exitCode", 1 if failed else 0)
    outcome = "error:" + str(answer.get("error")) if failed else "ok"
    raise Finished(int(code), outcome)


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


def delay(seconds):
    if seconds:
        time.sleep(float(seconds))


def wait_for_file(path):
    """Returns once `path` exists (a test's gate); a caller that gives up kills us."""
    while not os.path.exists(path):
        time.sleep(0.01)


def raise_hang(ctx):
    """Never answers: logs the call, then sleeps until the caller kills us."""
    ctx["record"]["outcome"] = "hang"
    write_log(ctx)
    ctx["logged"] = True
    while True:
        time.sleep(3600)


# --------------------------------------------------------------------------- backup folder


def file_id(domain, relative_path):
    return hashlib.sha1(f"{domain}-{relative_path}".encode("utf-8")).hexdigest()


def default_files():
    """The file list of a backup no scenario names: an iPhone's Messages store of today's
    shape that holds no messages yet, an address book and two media files."""
    from fixture_lib.messages import MODERN_SCHEMA  # only a backup needs it

    statements = [s.strip() for s in MODERN_SCHEMA.split(";") if s.strip()]
    return [
        {"domain": "HomeDomain", "relativePath": "Library/SMS/sms.db", "sqlite": statements},
        {"domain": "HomeDomain", "relativePath": "Library/AddressBook/AddressBook.sqlitedb", "text": "address book placeholder\n"},
        {"domain": "MediaDomain", "relativePath": "Library/SMS/Attachments/0a/10/IMG_0001.jpg", "size": 2048},
        {"domain": "CameraRollDomain", "relativePath": "Media/DCIM/100APPLE/IMG_0002.JPG", "size": 4096},
    ]


class BackupFolder:
    """Writes a phone backup the way the program later reads it."""

    def __init__(self, scenario, root, udid, dev, script):
        self.scenario = scenario
        self.root = root
        self.udid = udid
        self.dev = dev
        self.folder = os.path.join(root, udid)
        self.written = 0
        self._contents = {}
        self.source_rows = None
        missing = script.get("missingFiles", dev.get("missingFiles", scenario.data.get("missingFiles", [])))
        if not isinstance(missing, list) or not all(isinstance(p, str) for p in missing):
            raise ScenarioError('"missingFiles" must be a list of texts')
        self.missing = missing
        source = script.get("backupFrom", dev.get("backupFrom", scenario.data.get("backupFrom")))
        if source is not None and "files" not in script:
            self.files = self._read_source(scenario, source)
            return
        files = script.get("files", scenario.data.get("backupFiles"))
        if files is None:
            files = default_files()
        if not isinstance(files, list):
            raise ScenarioError('"files" must be a list')
        self.files = [self._normalise(f) for f in files]

    def _read_source(self, scenario, source):
        """The files of an existing backup folder: each Files row (flags 1) whose
        stored file is there, in the manifest's own order; every row is kept
        for the manifest written at the end."""
        if not isinstance(source, str) or not source:
            raise ScenarioError('"backupFrom" must be the path of a backup folder')
        folder = scenario.resolve(source)
        manifest = os.path.join(folder, "Manifest.db")
        if not os.path.isfile(manifest):
            raise ScenarioError(f'"backupFrom": no Manifest.db in {folder}')
        try:
            con = sqlite3.connect(f"file:{manifest}?mode=ro", uri=True)
            try:
                self.source_rows = con.execute(
                    "SELECT fileID, domain, relativePath, flags, file FROM Files ORDER BY rowid").fetchall()
            finally:
                con.close()
        except sqlite3.Error as exc:
            raise ScenarioError(f'"backupFrom": {manifest} unreadable: {exc}') from None
        files = []
        for fid, domain, rel, flags, _blob in self.source_rows:
            if flags != 1 or not isinstance(fid, str) or len(fid) != 40 or not all(c in "0123456789abcdef" for c in fid):
                continue
            path = os.path.join(folder, fid[:2], fid)
            if os.path.isfile(path):
                files.append({"domain": domain, "relativePath": rel, "fileID": fid, "source": path})
        return files

    def _normalise(self, entry):
        if not isinstance(entry, dict) or not isinstance(entry.get("domain"), str) or not isinstance(entry.get("relativePath"), str):
            raise ScenarioError('each backup file needs a text "domain" and "relativePath"')
        return entry

    def content(self, entry):
        key = (entry["domain"], entry["relativePath"])
        if key not in self._contents:
            self._contents[key] = self._make_content(entry)
        return self._contents[key]

    def _make_content(self, entry):
        if "text" in entry:
            return str(entry["text"]).encode("utf-8")
        if "hex" in entry:
            return bytes.fromhex(entry["hex"])
        if "copyFrom" in entry:
            with open(self.scenario.resolve(entry["copyFrom"]), "rb") as f:
                return f.read()
        if "sqlite" in entry:
            return sqlite_bytes(entry["sqlite"], self.folder)
        size = int(entry.get("size", 64))
        seed = hashlib.sha256(f"{entry['domain']}-{entry['relativePath']}".encode("utf-8")).digest()
        return (seed * (size // len(seed) + 1))[:size]

    def stored_path(self, entry):
        fid = entry.get("fileID") or file_id(entry["domain"], entry["relativePath"])
        return os.path.join(self.folder, fid[:2], fid)

    def begin(self, full, mode):
        os.makedirs(self.folder, exist_ok=True)
        now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        write_atomic(os.path.join(self.folder, "Info.plist"), plistlib.dumps(self.info_plist(now), fmt=plistlib.FMT_XML))
        write_atomic(os.path.join(self.folder, "Manifest.plist"), plistlib.dumps({
            "IsEncrypted": False,
            "Version": "10.0",
            "Date": now.replace(tzinfo=None),
            "SystemDomainsVersion": "24.0",
            "WasPasscodeSet": True,
            "Lockdown": {
                "DeviceName": self.dev.get("name", "Test iPhone"),
                "ProductType": self.dev.get("productType", "iPhone14,2"),
                "ProductVersion": self.dev.get("ios", "17.4"),
                "UniqueDeviceID": self.udid,
            },
        }, fmt=plistlib.FMT_BINARY))
        self.write_status(full, "uploading", now)

    def info_plist(self, now):
        info = {
            "Device Name": self.dev.get("name", "Test iPhone"),
            "Display Name": self.dev.get("name", "Test iPhone"),
            "Product Type": self.dev.get("productType", "iPhone14,2"),
            "Product Version": self.dev.get("ios", "17.4"),
            "Unique Identifier": self.udid.upper(),
            "Target Identifier": self.udid,
            "Target Type": "Device",
            "GUID": uuid.uuid5(uuid.NAMESPACE_OID, self.udid).hex.upper(),
            "Last Backup Date": now.replace(tzinfo=None),
            "iTunes Version": "12.13",
        }
        if self.dev.get("buildVersion"):
            info["Build Version"] = self.dev["buildVersion"]
        if self.dev.get("serialNumber"):
            info["Serial Number"] = self.dev["serialNumber"]
        return info

    def write_status(self, full, snapshot_state, now=None):
        now = now or datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        write_atomic(os.path.join(self.folder, "Status.plist"), plistlib.dumps({
            "BackupState": "new",
            "Date": now.replace(tzinfo=None),
            "IsFullBackup": bool(full),
            "SnapshotState": snapshot_state,
            "UUID": uuid.uuid4().hex.upper(),
            "Version": "3.3",
        }, fmt=plistlib.FMT_BINARY))

    def write_up_to(self, percent):
        """Writes the files that belong to the progress so far; a file already there
        with the same size (an earlier attempt's work) is kept, as a resumed backup
        does."""
        share = max(0, min(int(percent), 100))
        target = math.ceil(len(self.files) * share / 100)
        for entry in self.files[:target]:
            if any(fnmatch.fnmatchcase(entry["relativePath"], p) for p in self.missing):
                continue
            path = self.stored_path(entry)
            if "source" in entry:
                # A file of the source backup: copied, not held in memory.
                size = os.path.getsize(entry["source"])
                with contextlib.suppress(OSError):
                    if os.path.getsize(path) == size:
                        continue
                os.makedirs(os.path.dirname(path), exist_ok=True)
                tmp = f"{path}.standin-{os.getpid()}"
                shutil.copyfile(entry["source"], tmp)
                os.replace(tmp, path)
                self.written += 1
                continue
            data = self.content(entry)
            try:
                if os.path.getsize(path) == len(data):
                    continue
            except OSError:
                pass
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_atomic(path, data)
            self.written += 1

    def write_manifest(self):
        """Manifest.db with the Files table: one row per file (flags 1) and one per
        folder above it (flags 2, no stored file).  Rows of an earlier backup stay."""
        path = os.path.join(self.folder, "Manifest.db")
        tmp = path + ".standin-tmp"
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)
        if os.path.exists(path):
            with open(path, "rb") as src, open(tmp, "wb") as dst:
                dst.write(src.read())
        con = sqlite3.connect(tmp)
        try:
            con.executescript(
                "CREATE TABLE IF NOT EXISTS Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                "CREATE INDEX IF NOT EXISTS FilesDomainIdx ON Files(domain);"
                "CREATE INDEX IF NOT EXISTS FilesRelativePathIdx ON Files(relativePath);"
                "CREATE INDEX IF NOT EXISTS FilesFlagsIdx ON Files(flags);"
                "CREATE TABLE IF NOT EXISTS Properties (key TEXT PRIMARY KEY, value BLOB);"
            )
            if self.source_rows is not None:
                # The source backup's rows as they are (odd ones included).
                con.execute("DELETE FROM Files WHERE fileID IS NULL")
                rows = self.source_rows
            else:
                rows = {}
                for entry in self.files:
                    parts = entry["relativePath"].split("/")
                    for i in range(1, len(parts)):
                        folder = "/".join(parts[:i])
                        fid = file_id(entry["domain"], folder)
                        rows.setdefault(fid, (fid, entry["domain"], folder, 2, mbfile_blob(folder, 0, True)))
                    fid = file_id(entry["domain"], entry["relativePath"])
                    size = len(self.content(entry))
                    rows[fid] = (fid, entry["domain"], entry["relativePath"], int(entry.get("flags", 1)), mbfile_blob(entry["relativePath"], size, False))
                rows = rows.values()
            con.executemany("INSERT OR REPLACE INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)", rows)
            con.execute("INSERT OR REPLACE INTO Properties (key, value) VALUES ('salt', ?)", (hashlib.sha1(self.udid.encode()).digest(),))
            con.commit()
        finally:
            con.close()
        os.replace(tmp, path)


def mbfile_blob(relative_path, size, is_dir):
    """The keyed-archive property list a real Manifest.db keeps per file."""
    now = int(time.time())
    obj = {
        "$class": plistlib.UID(3),
        "RelativePath": plistlib.UID(2),
        "Size": size,
        "Mode": 0o40755 if is_dir else 0o100644,
        "LastModified": now,
        "LastStatusChange": now,
        "Birth": now,
        "UserID": 501,
        "GroupID": 501,
        "InodeNumber": int(hashlib.sha1(relative_path.encode()).hexdigest()[:8], 16),
        "ProtectionClass": 0 if is_dir else 3,
        "Flags": 0,
    }
    archive = {
        "$version": 100000,
        "$archiver": "NSKeyedArchiver",
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", obj, relative_path, {"$classname": "MBFile", "$classes": ["MBFile", "NSObject"]}],
    }
    return plistlib.dumps(archive, fmt=plistlib.FMT_BINARY)


def sqlite_bytes(statements, scratch_dir):
    os.makedirs(scratch_dir, exist_ok=True)
    tmp = os.path.join(scratch_dir, f".standin-{os.getpid()}-{uuid.uuid4().hex}.sqlite")
    try:
        con = sqlite3.connect(tmp)
        try:
            for sql in as_list(statements):
                con.execute(sql)
            con.commit()
        finally:
            con.close()
        with open(tmp, "rb") as f:
            return f.read()
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(tmp)


def write_atomic(path, data):
    tmp = f"{path}.standin-{os.getpid()}"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


# --------------------------------------------------------------------------- backup


def run_backup(scenario, args, ctx):
    started_at = time.monotonic()
    script = pick((scenario.data.get("backup") or {}).get("attempts", [{}]), ctx["invocation"]) or {}
    # A device may carry its own backup script (same shape as the scenario's).
    dev_backup = None
    for dev in scenario.devices:
        if dev["udid"] == args.udid and isinstance(dev.get("backup"), dict):
            dev_backup = dev["backup"]
    if dev_backup is not None:
        script = pick(dev_backup.get("attempts", [{}]), ctx["invocation"]) or {}
    if not isinstance(script, dict):
        raise ScenarioError("each backup attempt must be an object")
    record = ctx["record"]

    def fail(code, detail, exit_code=1):
        Out.stdout_line(failure(code, detail))
        record["filesWritten"] = folder.written if folder else 0
        raise Finished(exit_code, f"error:{code}")

    folder = None
    for line in as_list(script.get("stderr")):
        Out.stderr_line(line)
    pre = script.get("before")
    if isinstance(pre, dict) and pre.get("fail"):
        fail(pre["fail"].get("error"), pre["fail"].get("detail", ""), int(pre.get("exitCode", 1)))
    try:
        dev = reachable_device(scenario, args.udid)
    except Answer as ans:
        fail(ans.value["error"], ans.value["detail"])
    if not dev.get("paired", True):
        fail("PairingInvalidOrMissing", "this computer is not paired with the device")
    if dev.get("willEncrypt", False):
        fail("EncryptedBackupPasswordRequired", "backup encryption is on: enter the backup password to continue")
    if not os.path.isdir(args.dir):
        fail("BackupFailed", "the backup folder does not exist")

    folder = BackupFolder(scenario, args.dir, args.udid, dev, script)
    had_manifest = os.path.isfile(os.path.join(folder.folder, "Manifest.db"))
    full = args.full or not had_manifest
    mode = script.get("mode") or ("full" if full else "incremental")
    record["mode"] = mode

    if script.get("emitStarted", True):
        Out.stdout_line({"event": "started", "udid": args.udid, "mode": mode})
    folder.begin(full, mode)
    if script.get("manifestAt", "end") == "start":
        folder.write_manifest()

    steps = script.get("steps")
    if steps is None:
        steps = [{"progress": p} for p in DEFAULT_PROGRESS]
    for step in steps:
        if not isinstance(step, dict):
            raise ScenarioError("each backup step must be an object")
        if "waitFor" in step:
            wait_for_file(scenario.resolve(step["waitFor"]))
        delay(step.get("delaySec"))
        for line in as_list(step.get("stderr")):
            Out.stderr_line(line)
        if "progress" in step:
            percent = step["progress"]
            folder.write_up_to(percent if isinstance(percent, int) else 0)
            Out.stdout_line({"event": "progress", "percent": percent})
        if "line" in step:
            Out.stdout_line(step["line"])
        if "setDevice" in step:
            changes = step["setDevice"]
            if not isinstance(changes, dict) or not scenario.state.path:
                raise ScenarioError('"setDevice" needs an object of fields and a state file')
            scenario.state.set_device(args.udid, **changes)
        if "linkDrop" in step:
            drop = step["linkDrop"] if isinstance(step["linkDrop"], dict) else {}
            code = drop.get("error", "LockdowndConnectFailed")
            fail(code, drop.get("detail", "lost the connection to the device"), int(drop.get("exitCode", 1)))
        if "fail" in step:
            f = step["fail"] or {}
            fail(f.get("error"), f.get("detail"), int(f.get("exitCode", 1)))
        if step.get("cancelled"):
            Out.stdout_line({"event": "cancelled"})
        if step.get("hang"):
            record["filesWritten"] = folder.written
            raise_hang(ctx)
        if "exit" in step:
            record["filesWritten"] = folder.written
            raise Finished(int(step["exit"]), "exit")

    if script.get("emitComplete", True):
        folder.write_up_to(100)
        folder.write_manifest()
        folder.write_status(full, "finished")
        duration = script.get("durationSec", round(time.monotonic() - started_at, 3))
        Out.stdout_line({"event": "complete", "backupPath": folder.folder, "durationSec": duration})
    for line in as_list(script.get("after")):
        Out.stdout_line(line)
    record["filesWritten"] = folder.written
    delay(script.get("keepOpenSec"))
    raise Finished(int(script.get("exitCode", 0)), "complete" if script.get("emitComplete", True) else "ended")


# --------------------------------------------------------------------------- stdin and log


def read_stdin(expect_password, ctx):
    """Reads what the caller put on stdin.  With --password-stdin: one line, the
    password, then whatever follows (waiting briefly for the end of input, so a
    test can see that nothing else was sent).  Otherwise only what is already
    there; the caller normally gives us the null device."""
    fd = 0
    data = b""
    try:
        if expect_password:
            while b"\n" not in data:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                data += chunk
            eof = False
            deadline = time.monotonic() + 1.0
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                ready, _, _ = select.select([fd], [], [], left)
                if not ready:
                    break
                chunk = os.read(fd, 4096)
                if not chunk:
                    eof = True
                    break
                data += chunk
        else:
            eof = False
            ready, _, _ = select.select([fd], [], [], 0)
            if ready:
                chunk = os.read(fd, 65536)
                data += chunk
                eof = not chunk
    except OSError:
        eof = True
    password = None
    rest = data
    if expect_password and b"\n" in data:
        line, rest = data.split(b"\n", 1)
        password = line.decode("utf-8", "replace")
        shown = PASSWORD_MARKER + "\n" + rest.decode("utf-8", "replace")
    elif expect_password and data:
        # No line feed: the password line never ended; still keep it out of the log.
        shown = PASSWORD_MARKER
    else:
        shown = data.decode("utf-8", "replace")
    ctx["password"] = password
    ctx["record"]["stdin"] = shown
    ctx["record"]["stdinEof"] = eof


def write_log(ctx):
    path = os.environ.get("QUILLMARK_SIDECAR_LOG")
    if not path or ctx.get("logged"):
        return
    ctx["logged"] = True
    record = ctx["record"]
    line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
    with open(path, "a", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            f.write(line)
            f.flush()
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# --------------------------------------------------------------------------- command line


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


class UsageError(Exception):
    pass


def build_parser():
    parser = Parser(prog="quillmark-sidecar", add_help=False)
    subs = parser.add_subparsers(dest="subcommand", required=True, parser_class=Parser)
    subs.add_parser("list", add_help=False)
    subs.add_parser("check-env", add_help=False)
    for name in ("info", "pair", "validate-pair"):
        subs.add_parser(name, add_help=False).add_argument("--udid", required=True)
    off = subs.add_parser("encryption-off", add_help=False)
    off.add_argument("--udid", required=True)
    off.add_argument("--password-stdin", action="store_true", required=True)
    backup = subs.add_parser("backup", add_help=False)
    backup.add_argument("--udid", required=True)
    backup.add_argument("--dir", required=True)
    backup.add_argument("--full", action="store_true")
    return parser


def redact_argv(argv, passwords):
    out = []
    for arg in argv:
        for pw in passwords:
            arg = arg.replace(pw, ARGV_PASSWORD_MARKER)
        out.append(arg)
    return out


def main(argv):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    exit_with_parent()
    ctx = {"record": {"pid": os.getpid(), "argv": list(argv), "subcommand": argv[0] if argv else None,
                      "invocation": None, "stdin": "", "stdinEof": None, "exitCode": None, "outcome": None},
           "password": None, "invocation": 0}
    record = ctx["record"]
    code = 2
    try:
        scenario = Scenario(os.environ.get("QUILLMARK_SIDECAR_SCENARIO"))
        record["argv"] = redact_argv(argv, scenario.passwords())
        try:
            args = build_parser().parse_args(argv)
        except UsageError as exc:
            Out.stderr_line(f"quillmark-sidecar: usage error: {exc}")
            record["outcome"] = "usage"
            raise Finished(2, "usage") from None
        read_stdin(args.subcommand == "encryption-off", ctx)
        if ctx["password"] is not None:
            record["passwordBytes"] = len(ctx["password"].encode("utf-8"))
            dev = scenario.device(args.udid)
            record["passwordMatched"] = bool(dev and ctx["password"] == dev.get("encryptionPassword"))
        ctx["invocation"] = scenario.state.next_invocation(args.subcommand)
        record["invocation"] = ctx["invocation"]
        Out.stderr_line(f"quillmark-sidecar standin: {args.subcommand} (call {ctx['invocation'] + 1})")
        if args.subcommand == "backup":
            run_backup(scenario, args, ctx)
        else:
            run_oneshot(scenario, args, ctx)
    except Finished as fin:
        code = fin.code
        record["outcome"] = fin.outcome
    except ScenarioError as exc:
        Out.stderr_line(f"quillmark-sidecar standin: bad scenario: {exc}")
        record["outcome"] = "scenario-error"
        record["error"] = str(exc)
        code = 2
    except (ValueError, TypeError, KeyError, sqlite3.Error) as exc:
        Out.stderr_line(f"quillmark-sidecar standin: bad scenario value: {exc!r}")
        record["outcome"] = "scenario-error"
        record["error"] = repr(exc)
        code = 2
    except OSError as exc:
        Out.stderr_line(f"quillmark-sidecar standin: I/O failure: {exc}")
        record["outcome"] = "io-error"
        code = 1
    record["exitCode"] = code
    write_log(ctx)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
