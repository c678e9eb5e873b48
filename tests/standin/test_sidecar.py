"""Protocol tests of the sidecar stand-in, run as a child process the way the program
starts it: argv in, JSON lines out, a password line on stdin, exit codes, and the
backup folder it writes."""

import copy
import hashlib
import json
import os
import plistlib
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIDECAR = os.path.join(HERE, "sidecar.py")
SCENARIOS = os.path.join(HERE, "sidecar_scenarios")

UDID = "00008030-001A2B3C4D5E6F70"
LOCKED = "00008030-00000000000000AA"
PASSWORD = "s3cret pass"

BASE = {
    "devices": [
        {"udid": UDID, "name": "Test iPhone", "ios": "17.4", "productType": "iPhone14,2",
         "paired": True, "willEncrypt": False, "deviceFreeBytes": 100, "deviceTotalBytes": 1000},
        {"udid": LOCKED, "name": "Locked", "ios": "17.4", "productType": "iPhone14,2", "locked": True,
         "connected": False},
    ]
}


def load_example(name):
    with open(os.path.join(SCENARIOS, name), encoding="utf-8") as f:
        return json.load(f)


class Harness(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.log = os.path.join(self.dir, "calls.jsonl")
        self.state = os.path.join(self.dir, "state.json")
        self.root = os.path.join(self.dir, "backups")
        os.mkdir(self.root)
        self.use(BASE)

    def tearDown(self):
        self.tmp.cleanup()

    def use(self, scenario):
        self.scenario = os.path.join(self.dir, "scenario.json")
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump(scenario, f)

    def env(self, stateful=True):
        env = dict(os.environ)
        env["QUILLMARK_SIDECAR_SCENARIO"] = self.scenario
        env["QUILLMARK_SIDECAR_LOG"] = self.log
        env.pop("QUILLMARK_SIDECAR_STATE", None)
        if stateful:
            env["QUILLMARK_SIDECAR_STATE"] = self.state
        return env

    def run_sidecar(self, *argv, stdin=None, stateful=True, timeout=60):
        return subprocess.run(
            [SIDECAR, *argv],
            input=stdin,
            stdin=None if stdin is not None else subprocess.DEVNULL,
            capture_output=True, env=self.env(stateful), timeout=timeout)

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    @staticmethod
    def lines(proc):
        return proc.stdout.decode("utf-8").splitlines()

    def answer(self, proc):
        """The last stdout line as JSON, the way the program reads a one-shot answer."""
        return json.loads(self.lines(proc)[-1])


class OneShotAnswers(Harness):
    def test_answer_shapes(self):
        cases = [
            (["list"], 0, {"ok": True, "udids": [UDID]}),
            (["info", "--udid", UDID], 0, {"ok": True, "udid": UDID, "name": "Test iPhone", "ios": "17.4",
                                         "productType": "iPhone14,2", "willEncrypt": False, "paired": True,
                                         "deviceFreeBytes": 100, "deviceTotalBytes": 1000}),
            (["validate-pair", "--udid", UDID], 0, {"ok": True, "valid": True}),
            (["pair", "--udid", UDID], 0, {"ok": True, "paired": True}),
            (["check-env"], 0, {"ok": True, "platform": "macos", "appleDriverInstalled": True,
                                "usbmuxdReachable": True, "sidecarVersion": "0.0.0-standin",
                                "pymobiledevice3Version": "0.0.0-standin"}),
        ]
        for argv, code, expected in cases:
            with self.subTest(argv=argv):
                proc = self.run_sidecar(*argv)
                self.assertEqual(proc.returncode, code, proc.stderr)
                self.assertEqual(self.lines(proc), [json.dumps(expected, separators=(",", ":"))])
                self.assertTrue(proc.stderr, "diagnostics belong on stderr")

    def test_info_leaves_out_optional_fields_the_phone_lacks(self):
        answer = self.answer(self.run_sidecar("info", "--udid", UDID))
        for key in ("buildVersion", "serialNumber", "deviceRestoreAvailableBytes"):
            self.assertNotIn(key, answer)
        for key, kind in (("willEncrypt", bool), ("paired", bool), ("deviceFreeBytes", int)):
            self.assertIsInstance(answer[key], kind)

    def test_failures(self):
        unreachable = copy.deepcopy(BASE)
        unreachable["env"] = {"usbmuxdReachable": False}
        locked = copy.deepcopy(BASE)
        locked["devices"][1]["connected"] = True
        cases = [
            ("unknown phone", BASE, ["info", "--udid", "00FF"], "DeviceDisconnectedOrTimeout"),
            ("detached phone", BASE, ["info", "--udid", LOCKED], "DeviceDisconnectedOrTimeout"),
            ("locked phone", locked, ["info", "--udid", LOCKED], "DeviceLocked"),
            ("locked pair", locked, ["pair", "--udid", LOCKED], "DeviceLocked"),
            ("no usbmuxd", unreachable, ["list"], "UsbMuxdUnavailable"),
        ]
        for name, scenario, argv, code in cases:
            with self.subTest(name):
                self.use(scenario)
                proc = self.run_sidecar(*argv)
                self.assertEqual(proc.returncode, 1)
                answer = self.answer(proc)
                self.assertIs(answer["ok"], False)
                self.assertEqual(answer["error"], code)
                self.assertIsInstance(answer["detail"], str)

    def test_usage_errors_print_nothing_on_stdout(self):
        cases = [
            ["bogus"],
            [],
            ["info"],
            ["backup", "--udid", UDID],
            ["encryption-off", "--udid", UDID],
            ["list", "--udid", UDID],
            ["encryption-off", "--udid", UDID, "--password-stdin", "--password", PASSWORD],
        ]
        for argv in cases:
            with self.subTest(argv=argv):
                proc = self.run_sidecar(*argv, stdin=b"")
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, b"")
                self.assertIn(b"usage error", proc.stderr)
                self.assertEqual(self.calls()[-1]["outcome"], "usage")

    def test_scripted_outputs(self):
        cases = [
            ("progress lines then answer, exit 1",
             {"stdout": [{"progress": 1}, "plain text"], "answer": {"ok": True, "udids": ["a"]}, "exitCode": 1},
             1, b'{"progress":1}\nplain text\n{"ok":true,"udids":["a"]}\n'),
            ("failure without error text", {"answer": {"ok": False}}, 1, b'{"ok":false}\n'),
            ("failure fields", {"fail": {"error": "LockdowndConnectFailed", "detail": "gone"}}, 1,
             b'{"ok":false,"error":"LockdowndConnectFailed","detail":"gone"}\n'),
            ("malformed JSON answer", {"answer": "{not json"}, 0, b"{not json\n"),
            ("bad UTF-8 before the answer", {"stdout": [{"$hex": "c328ff0a"}]}, 0,
             b'\xc3\x28\xff\n{"ok":true,"udids":["' + UDID.encode() + b'"]}\n'),
            ("trailing empty line", {"stdoutAfter": [""]}, 0,
             b'{"ok":true,"udids":["' + UDID.encode() + b'"]}\n\n'),
            ("stderr only, own exit code", {"noAnswer": True, "stderr": ["boom"], "exitCode": 2}, 2, b""),
            ("carriage return without line feed", {"noAnswer": True, "stdout": [{"$raw": "abc\r"}]}, 0, b"abc\r"),
        ]
        for name, action, code, stdout in cases:
            with self.subTest(name):
                scenario = copy.deepcopy(BASE)
                scenario["commands"] = {"list": action}
                self.use(scenario)
                proc = self.run_sidecar("list")
                self.assertEqual(proc.returncode, code)
                self.assertEqual(proc.stdout, stdout)
                if "stderr" in action:
                    self.assertIn(b"boom\n", proc.stderr)

    def test_killed_by_signal(self):
        scenario = copy.deepcopy(BASE)
        scenario["commands"] = {"info": {"noAnswer": True, "signal": signal.SIGKILL}}
        self.use(scenario)
        proc = self.run_sidecar("info", "--udid", UDID)
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assertEqual(proc.stdout, b"")
        self.assertEqual(self.calls()[-1]["outcome"], "signal")

    def test_hang_never_answers(self):
        self.use(load_example("hang.json"))
        udid = load_example("hang.json")["devices"][0]["udid"]
        with self.assertRaises(subprocess.TimeoutExpired):
            self.run_sidecar("pair", "--udid", udid, timeout=2)
        self.assertEqual(self.calls()[-1]["outcome"], "hang")
        self.assertIsNone(self.calls()[-1]["exitCode"])
        # The other calls of that phone are unaffected.
        self.assertEqual(self.answer(self.run_sidecar("validate-pair", "--udid", udid))["valid"], True)

    def test_answers_follow_the_call_sequence(self):
        scenario = copy.deepcopy(BASE)
        scenario["commands"] = {"validate-pair": [
            {"fail": {"error": "LockdowndConnectFailed", "detail": "first"}},
            {"answer": {"ok": True, "valid": False, "reason": "second"}},
            {},
        ]}
        self.use(scenario)
        got = [self.answer(self.run_sidecar("validate-pair", "--udid", UDID)) for _ in range(4)]
        self.assertEqual(got[0]["error"], "LockdowndConnectFailed")
        self.assertEqual(got[1], {"ok": True, "valid": False, "reason": "second"})
        self.assertEqual(got[2], {"ok": True, "valid": True})
        self.assertEqual(got[3], got[2], "the last entry repeats")
        # Without a state file there is no count: every call takes the first entry.
        stateless = self.answer(self.run_sidecar("validate-pair", "--udid", UDID, stateful=False))
        self.assertEqual(stateless["error"], "LockdowndConnectFailed")

    def test_log_records_argv_and_exit_codes(self):
        self.run_sidecar("list")
        self.run_sidecar("info", "--udid", "00FF")
        calls = self.calls()
        self.assertEqual([c["argv"] for c in calls], [["list"], ["info", "--udid", "00FF"]])
        self.assertEqual([c["exitCode"] for c in calls], [0, 1])
        self.assertEqual([c["stdin"] for c in calls], ["", ""])


class Pairing(Harness):
    def test_pair_then_validate_changes_trust(self):
        self.use(load_example("pairing.json"))
        udid = load_example("pairing.json")["devices"][0]["udid"]
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", udid))["paired"], False)
        before = self.answer(self.run_sidecar("validate-pair", "--udid", udid))
        self.assertIs(before["valid"], False)
        self.assertTrue(before["reason"])
        self.assertEqual(self.answer(self.run_sidecar("pair", "--udid", udid)), {"ok": True, "paired": True})
        self.assertEqual(self.answer(self.run_sidecar("validate-pair", "--udid", udid)), {"ok": True, "valid": True})
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", udid))["paired"], True)

    def test_pair_outcomes(self):
        cases = [("deny", 0, {"ok": True, "paired": False}),
                 ("error", 1, {"ok": False, "error": "TrustRequiredOrDenied"})]
        for on_pair, code, expected in cases:
            with self.subTest(on_pair):
                scenario = load_example("pairing.json")
                scenario["devices"][0]["onPair"] = on_pair
                self.use(scenario)
                udid = scenario["devices"][0]["udid"]
                proc = self.run_sidecar("pair", "--udid", udid)
                self.assertEqual(proc.returncode, code)
                answer = self.answer(proc)
                for key, value in expected.items():
                    self.assertEqual(answer[key], value)
                self.assertIs(self.answer(self.run_sidecar("info", "--udid", udid))["paired"], False)

    def test_unpaired_phone_may_refuse_info_until_paired(self):
        scenario = load_example("pairing.json")
        scenario["devices"][0]["unpairedInfo"] = "refuse"
        self.use(scenario)
        udid = scenario["devices"][0]["udid"]
        proc = self.run_sidecar("info", "--udid", udid)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(self.answer(proc)["error"], "PairingInvalidOrMissing")
        self.assertEqual(self.answer(self.run_sidecar("pair", "--udid", udid)), {"ok": True, "paired": True})
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", udid))["paired"], True)

    def test_without_state_nothing_is_remembered(self):
        self.use(load_example("pairing.json"))
        udid = load_example("pairing.json")["devices"][0]["udid"]
        self.run_sidecar("pair", "--udid", udid, stateful=False)
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", udid, stateful=False))["paired"], False)


class Encryption(Harness):
    def setUp(self):
        super().setUp()
        scenario = load_example("encrypted.json")
        self.udid = scenario["devices"][0]["udid"]
        self.password = scenario["devices"][0]["encryptionPassword"]
        self.use(scenario)

    def off(self, stdin):
        return self.run_sidecar("encryption-off", "--udid", self.udid, "--password-stdin", stdin=stdin)

    def test_password_on_stdin(self):
        pw = self.password.encode()
        cases = [
            ("wrong password", b"nope\n", 1, "IncorrectPassword", "<password>\n", False),
            ("carriage return is part of the line", pw + b"\r\n", 1, "IncorrectPassword", "<password>\n", False),
            ("no line feed", pw, 1, "PasswordRequired", "<password>", None),
            ("nothing", b"", 1, "PasswordRequired", "", None),
            ("extra input after the line", pw + b"\nmore\n", 0, None, "<password>\nmore\n", True),
        ]
        for name, stdin, code, error, logged, matched in cases:
            with self.subTest(name):
                if os.path.exists(self.state):
                    os.remove(self.state)
                proc = self.off(stdin)
                self.assertEqual(proc.returncode, code)
                self.assertEqual(self.answer(proc).get("error"), error)
                call = self.calls()[-1]
                self.assertEqual(call["stdin"], logged)
                self.assertIs(call["stdinEof"], True)
                self.assertEqual(call.get("passwordMatched"), matched)
        with open(self.log, encoding="utf-8") as f:
            self.assertNotIn(self.password, f.read())

    def test_encryption_off_unblocks_the_backup(self):
        refused = self.run_sidecar("backup", "--udid", self.udid, "--dir", self.root)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(self.answer(refused)["error"], "EncryptedBackupPasswordRequired")
        self.assertNotIn("started", refused.stdout.decode())
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", self.udid))["willEncrypt"], True)

        proc = self.off(self.password.encode() + b"\n")
        self.assertEqual(proc.returncode, 0)
        self.assertIs(self.answer(proc)["ok"], True)
        self.assertEqual(self.calls()[-1]["passwordBytes"], len(self.password.encode()))
        self.assertIs(self.answer(self.run_sidecar("info", "--udid", self.udid))["willEncrypt"], False)
        done = self.run_sidecar("backup", "--udid", self.udid, "--dir", self.root)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(self.lines(done)[-1])["event"], "complete")


class Backup(Harness):
    def events(self, proc):
        return [json.loads(line) for line in self.lines(proc)]

    def backup(self, udid=UDID, full=False):
        argv = ["backup", "--udid", udid, "--dir", self.root] + (["--full"] if full else [])
        return self.run_sidecar(*argv)

    def resolve(self, folder, domain, relative_path):
        """Finds a backed-up file the way the program does: fileID from Manifest.db,
        then the file under the folder named by its first two characters."""
        con = sqlite3.connect(f"file:{os.path.join(folder, 'Manifest.db')}?mode=ro", uri=True)
        try:
            row = con.execute("SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1",
                              (domain, relative_path)).fetchone()
        finally:
            con.close()
        self.assertIsNotNone(row, f"{domain} {relative_path} not in Manifest.db")
        return os.path.join(folder, row[0][:2], row[0])

    def test_progress_lines_and_folder(self):
        scenario = load_example("trusted.json")
        scenario["backup"]["attempts"][0]["files"] = [
            {"domain": "HomeDomain", "relativePath": "Library/SMS/sms.db",
             "sqlite": ["CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT)",
                        "INSERT INTO message (text) VALUES ('hi')"]},
            {"domain": "MediaDomain", "relativePath": "Library/SMS/Attachments/aa/01/a.txt", "text": "attachment"},
            {"domain": "CameraRollDomain", "relativePath": "Media/DCIM/100APPLE/IMG_1.JPG", "hex": "ffd8ffe0"},
        ]
        self.use(scenario)
        proc = self.backup()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        events = self.events(proc)
        self.assertEqual(events[0], {"event": "started", "udid": UDID, "mode": "full"})
        self.assertEqual([e["percent"] for e in events if e["event"] == "progress"], [0, 12, 37, 81, 100])
        last = events[-1]
        folder = os.path.join(self.root, UDID)
        self.assertEqual((last["event"], last["backupPath"]), ("complete", folder))
        self.assertIsInstance(last["durationSec"], float)

        sms = self.resolve(folder, "HomeDomain", "Library/SMS/sms.db")
        self.assertEqual(os.path.basename(sms), hashlib.sha1(b"HomeDomain-Library/SMS/sms.db").hexdigest())
        con = sqlite3.connect(sms)
        self.assertEqual(con.execute("SELECT text FROM message").fetchall(), [("hi",)])
        con.close()
        with open(self.resolve(folder, "MediaDomain", "Library/SMS/Attachments/aa/01/a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"attachment")
        with open(self.resolve(folder, "CameraRollDomain", "Media/DCIM/100APPLE/IMG_1.JPG"), "rb") as f:
            self.assertEqual(f.read(), b"\xff\xd8\xff\xe0")

        con = sqlite3.connect(os.path.join(folder, "Manifest.db"))
        rows = con.execute("SELECT fileID, flags, file FROM Files WHERE flags = 1").fetchall()
        con.close()
        self.assertEqual(len(rows), 3)
        for file_id, _, blob in rows:
            self.assertTrue(os.path.isfile(os.path.join(folder, file_id[:2], file_id)))
            self.assertEqual(plistlib.loads(blob)["$archiver"], "NSKeyedArchiver")
        with open(os.path.join(folder, "Info.plist"), "rb") as f:
            info = plistlib.load(f)
        self.assertEqual(info["Device Name"], "Test iPhone")
        with open(os.path.join(folder, "Status.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["SnapshotState"], "finished")

    def test_second_backup_is_incremental_unless_full(self):
        self.use(load_example("trusted.json"))
        cases = [(False, "full"), (False, "incremental"), (True, "full")]
        for full, mode in cases:
            with self.subTest(full=full, mode=mode):
                proc = self.backup(full=full)
                self.assertEqual(proc.returncode, 0)
                self.assertEqual(self.events(proc)[0]["mode"], mode)
                self.assertEqual(self.calls()[-1]["argv"][-1] == "--full", full)

    def test_refusals_before_started(self):
        cases = [
            ("locked", {"locked": True}, "DeviceLocked"),
            ("not paired", {"paired": False}, "PairingInvalidOrMissing"),
            ("detached", {"connected": False}, "DeviceDisconnectedOrTimeout"),
        ]
        for name, change, code in cases:
            with self.subTest(name):
                scenario = load_example("trusted.json")
                scenario["devices"][0].update(change)
                self.use(scenario)
                proc = self.backup(udid=scenario["devices"][0]["udid"])
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(self.events(proc), [self.answer(proc)])
                self.assertEqual(self.answer(proc)["error"], code)
        self.use(BASE)
        missing = self.run_sidecar("backup", "--udid", UDID, "--dir", os.path.join(self.root, "nope"))
        self.assertEqual(self.answer(missing)["error"], "BackupFailed")

    def test_link_drop_then_resume(self):
        scenario = load_example("link_drop.json")
        udid = scenario["devices"][0]["udid"]
        self.use(scenario)
        first = self.backup(udid=udid)
        self.assertEqual(first.returncode, 1)
        events = self.events(first)
        self.assertEqual(events[0]["event"], "started")
        self.assertEqual(events[-1], {"ok": False, "error": "LockdowndConnectFailed", "detail": "lockdownd connection lost"})
        self.assertNotIn("complete", [e.get("event") for e in events])
        folder = os.path.join(self.root, udid)
        self.assertFalse(os.path.exists(os.path.join(folder, "Manifest.db")))
        first_written = self.calls()[-1]["filesWritten"]
        self.assertGreater(first_written, 0)

        second = self.backup(udid=udid)
        self.assertEqual(second.returncode, 0, second.stderr)
        events = self.events(second)
        self.assertEqual(events[-1]["event"], "complete")
        total = len([r for r in sqlite3.connect(os.path.join(folder, "Manifest.db")).execute(
            "SELECT fileID FROM Files WHERE flags = 1")])
        self.assertEqual(self.calls()[-1]["filesWritten"], total - first_written,
                         "the respawned backup writes only what the dropped one had not")
        self.resolve(folder, "HomeDomain", "Library/SMS/sms.db")

    def test_backup_from_a_generated_backup(self):
        sys.path.insert(0, HERE)
        from fixture_lib import build_backup
        desc = build_backup(os.path.join(self.dir, "src"), seed=5, messages=60, odd_rows=True, with_whatsapp=True,
                            with_photos=True, heic_source="none", missing_blobs=1, filler_files=3)
        source = desc["root"]
        scenario = load_example("trusted.json")
        udid = scenario["devices"][0]["udid"]
        scenario["backupFrom"] = os.path.relpath(source, self.dir)
        scenario["backup"] = {"attempts": [{"steps": [{"progress": 0}, {"progress": 40}, {"exit": 3}]}, {}]}
        self.use(scenario)
        folder = os.path.join(self.root, udid)

        def rows(path):
            con = sqlite3.connect(os.path.join(path, "Manifest.db"))
            try:
                return sorted(con.execute("SELECT COALESCE(fileID, ''), domain, relativePath, flags FROM Files"))
            finally:
                con.close()

        src_files = [r for r in rows(source) if r[3] == 1 and os.path.isfile(os.path.join(source, r[0][:2], r[0]))]
        first = self.backup(udid=udid)
        self.assertEqual(first.returncode, 3)
        self.assertFalse(os.path.exists(os.path.join(folder, "Manifest.db")))
        part = self.calls()[-1]["filesWritten"]
        self.assertEqual(part, -(-len(src_files) * 40 // 100))

        second = self.backup(udid=udid)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.events(second)[-1]["event"], "complete")
        self.assertEqual(self.calls()[-1]["filesWritten"], len(src_files) - part)
        self.assertEqual(rows(folder), rows(source))
        for fid, _domain, _rel, _flags in src_files:
            with open(os.path.join(source, fid[:2], fid), "rb") as a, open(os.path.join(folder, fid[:2], fid), "rb") as b:
                self.assertEqual(a.read(), b.read())
        # The program finds the real databases where it looks for them.
        con = sqlite3.connect(self.resolve(folder, "HomeDomain", "Library/SMS/sms.db"))
        self.assertGreater(con.execute("SELECT COUNT(*) FROM message").fetchone()[0], 60)
        con.close()
        self.resolve(folder, "AppDomainGroup-group.net.whatsapp.WhatsApp.shared", "ChatStorage.sqlite")
        self.resolve(folder, "CameraRollDomain", "Media/PhotoData/Photos.sqlite")
        # A file the source lists but lacks stays missing, as in the source.
        missing = [r for r in rows(source) if r[3] == 1 and r[0] and not os.path.exists(os.path.join(source, r[0][:2], r[0]))]
        self.assertTrue(missing)
        self.assertTrue(all(not os.path.exists(os.path.join(folder, r[0][:2], r[0])) for r in missing))
        with open(os.path.join(folder, "Info.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["Device Name"], scenario["devices"][0]["name"])

        scenario["backupFrom"] = self.dir          # no Manifest.db there
        self.use(scenario)
        bad = self.backup(udid=udid)
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"backupFrom", bad.stderr)

    def test_missing_files_are_listed_but_never_written(self):
        sys.path.insert(0, HERE)
        from fixture_lib import build_backup
        source = build_backup(os.path.join(self.dir, "src"), seed=5, messages=20, with_photos=True, heic_source="none")["root"]
        scenario = load_example("trusted.json")
        udid = scenario["devices"][0]["udid"]
        scenario["backupFrom"] = source
        scenario["missingFiles"] = ["Media/DCIM/*"]
        self.use(scenario)
        done = self.backup(udid=udid)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.events(done)[-1]["event"], "complete")
        folder = os.path.join(self.root, udid)
        con = sqlite3.connect(os.path.join(folder, "Manifest.db"))
        try:
            listed = con.execute("SELECT fileID, relativePath FROM Files WHERE flags = 1").fetchall()
        finally:
            con.close()
        left_out = [fid for fid, rel in listed if rel.startswith("Media/DCIM/")]
        self.assertTrue(left_out)
        self.assertTrue(all(not os.path.exists(os.path.join(folder, fid[:2], fid)) for fid in left_out))
        self.resolve(folder, "HomeDomain", "Library/SMS/sms.db")

        scenario["missingFiles"] = "Media/DCIM/*"
        self.use(scenario)
        bad = self.backup(udid=udid)
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"missingFiles", bad.stderr)

    def test_scripted_stream_lines(self):
        scenario = load_example("trusted.json")
        scenario["backup"]["attempts"] = [{"steps": [
            {"line": {"ok": True, "event": "progress", "percent": 5}},
            {"line": "not json"},
            {"line": {"$hex": "ff0a"}},
            {"line": {"event": "progress", "percent": 300}},
            {"cancelled": True},
            {"stderr": "serialnumber: F2LXK0ABCD12"},
        ], "emitComplete": False}]
        self.use(scenario)
        proc = self.backup()
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout.split(b"\n")[1:6], [
            b'{"ok":true,"event":"progress","percent":5}', b"not json", b"\xff",
            b'{"event":"progress","percent":300}', b'{"event":"cancelled"}'])
        self.assertIn(b"serialnumber: F2LXK0ABCD12\n", proc.stderr)

    def test_failure_codes_mid_backup(self):
        for code in ("DiskFull", "DeviceStorageFull", "BackupFailed"):
            with self.subTest(code):
                scenario = load_example("trusted.json")
                scenario["backup"]["attempts"] = [{"steps": [{"progress": 50}, {"fail": {"error": code, "detail": "x"}}]}]
                self.use(scenario)
                proc = self.backup()
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(self.answer(proc), {"ok": False, "error": code, "detail": "x"})

    def start_backup(self, udid):
        return subprocess.Popen([SIDECAR, "backup", "--udid", udid, "--dir", self.root],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=self.env())

    def events_until(self, child, percent):
        """The backup's events up to and including its progress event of `percent`."""
        seen = []
        while not seen or seen[-1] != {"event": "progress", "percent": percent}:
            line = child.stdout.readline()
            self.assertTrue(line, "output ended before %d percent" % percent)
            seen.append(json.loads(line))
        return seen

    def test_wait_for_holds_a_step_until_its_file_exists(self):
        scenario = load_example("trusted.json")
        scenario["backup"]["attempts"] = [{"steps": [
            {"progress": 5}, {"waitFor": "go", "linkDrop": True}]}]
        self.use(scenario)
        child = self.start_backup(UDID)
        try:
            self.events_until(child, 5)
            # Held at the gate: no answer until the file is there.
            with self.assertRaises(subprocess.TimeoutExpired):
                child.wait(timeout=0.5)
            open(os.path.join(self.dir, "go"), "w").close()
            rest = child.stdout.read()
            self.assertEqual(child.wait(timeout=60), 1)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        self.assertEqual(json.loads(rest)["error"], "LockdowndConnectFailed")

    def test_phone_unplugged_at_the_moment_the_test_chooses(self):
        scenario = load_example("trusted.json")
        gate = os.path.join(self.dir, "unplug-now")
        scenario["backup"]["attempts"] = [{"steps": [
            {"progress": 25},
            {"waitFor": "unplug-now", "setDevice": {"connected": False}, "linkDrop": True},
        ]}]
        self.use(scenario)
        child = self.start_backup(UDID)
        try:
            self.events_until(child, 25)
            # Until the gate opens the phone is there, whatever else is asked of it.
            self.assertEqual(self.answer(self.run_sidecar("list"))["udids"], [UDID])
            self.assertIsNone(child.poll())
            with open(gate, "w", encoding="utf-8"):
                pass
            rest = [json.loads(line) for line in child.stdout.read().splitlines()]
            self.assertEqual(child.wait(timeout=60), 1)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stdout.close()
        self.assertEqual(rest, [{"ok": False, "error": "LockdowndConnectFailed", "detail": "lost the connection to the device"}])
        # Gone as an unplugged phone is: not listed, and every call for it fails.
        self.assertEqual(self.answer(self.run_sidecar("list")), {"ok": True, "udids": []})
        self.assertEqual(self.answer(self.run_sidecar("info", "--udid", UDID))["error"], "DeviceDisconnectedOrTimeout")
        again = self.backup()
        self.assertEqual(self.events(again), [{"ok": False, "error": "DeviceDisconnectedOrTimeout",
                                               "detail": "no device with this UDID is connected"}])
        # Without a state file the change would be lost at once: the scenario is refused.
        scenario["backup"]["attempts"] = [{"steps": [{"setDevice": {"connected": False}}]}]
        self.use(scenario)
        self.assertEqual(self.run_sidecar("backup", "--udid", UDID, "--dir", self.root, stateful=False).returncode, 2)

    def test_hang_keeps_running_until_killed(self):
        scenario = load_example("hang.json")
        udid = scenario["devices"][0]["udid"]
        self.use(scenario)
        child = self.start_backup(udid)
        try:
            seen = self.events_until(child, 10)
            self.assertEqual(seen[0]["event"], "started")
            with self.assertRaises(subprocess.TimeoutExpired):
                child.wait(timeout=1)
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertEqual(self.calls()[-1]["outcome"], "hang")


class ResourceFolder(Harness):
    def test_program_path_runs_the_standin(self):
        sys.path.insert(0, HERE)
        try:
            import sidecar_resource
        finally:
            sys.path.remove(HERE)
        resources = os.path.join(self.dir, "resources")
        exe = sidecar_resource.make_resource_dir(resources)
        self.assertEqual(exe, os.path.join(resources, "sidecars", "quillmark-sidecar-x64", "quillmark-sidecar"))
        sidecar_resource.make_resource_dir(resources)  # again: replaces the launcher
        proc = subprocess.run([exe, "list"], stdin=subprocess.DEVNULL, capture_output=True, env=self.env())
        self.assertEqual(self.answer(proc), {"ok": True, "udids": [UDID]})


class Examples(unittest.TestCase):
    def test_every_example_has_devices_with_udids(self):
        names = sorted(n for n in os.listdir(SCENARIOS) if n.endswith(".json"))
        self.assertTrue(names)
        for name in names:
            with self.subTest(name):
                scenario = load_example(name)
                self.assertTrue(scenario["devices"])
                for dev in scenario["devices"]:
                    self.assertRegex(dev["udid"], r"^[0-9A-Fa-f][0-9A-Fa-f-]{0,63}$")


if __name__ == "__main__":
    unittest.main()
