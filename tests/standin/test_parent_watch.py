"""The stand-ins end when the process that started them is gone, so a crashed test
never leaves one running (and holding the test runner's output open)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# A parent that starts the command it is given, prints the child's pid, passes on the
# child's first `lines` lines of output (all it writes before it waits), then waits to be
# killed.
PARENT = r"""
import subprocess, sys, time
lines = int(sys.argv[1])
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
print(child.pid, flush=True)
for _ in range(lines):
    print(child.stdout.readline().decode().strip(), flush=True)
time.sleep(3600)
"""


def gone(pid):
    """True once `pid` has ended (reaped, or a zombie nobody reaps)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def service(tmp):
    return [os.path.join(HERE, "service.py"), "--port", "0"], 1, None


def hanging_sidecar(tmp):
    os.mkdir(os.path.join(tmp, "backups"))
    with open(os.path.join(HERE, "sidecar_scenarios", "hang.json"), encoding="utf-8") as f:
        scenario = json.load(f)
    path = os.path.join(tmp, "scenario.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f)
    env = dict(os.environ, QUILLMARK_SIDECAR_SCENARIO=path)
    env.pop("QUILLMARK_SIDECAR_STATE", None)
    env.pop("QUILLMARK_SIDECAR_LOG", None)
    udid = scenario["devices"][0]["udid"]
    # Its started event and two progress events, then it hangs.
    argv = [os.path.join(HERE, "sidecar.py"), "backup", "--udid", udid, "--dir",
            os.path.join(tmp, "backups")]
    return argv, 3, env


def update_host(tmp):
    if shutil.which("minisign") is None:
        return None
    pub, sec = os.path.join(tmp, "update.pub"), os.path.join(tmp, "update.key")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    program = os.path.join(tmp, "program")
    with open(program, "wb") as f:
        f.write(b"a program")
    argv = [os.path.join(HERE, "update_host.py"), "--dir", os.path.join(tmp, "host"),
            "--file", program, "--version", "9.9.9", "--secret-key", sec]
    return argv, 1, None


class EndsWithItsParent(unittest.TestCase):
    def orphan(self, argv, lines, env=None):
        """Starts `argv` under a parent, waits for its first `lines` lines (after which it
        writes nothing until asked), kills the parent and answers whether the child ended
        by itself within the hang limit."""
        parent = subprocess.Popen([sys.executable, "-c", PARENT, str(lines), sys.executable, "-u",
                                   *argv],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=env)
        child = 0
        try:
            child = int(parent.stdout.readline())
            for _ in range(lines):
                self.assertTrue(parent.stdout.readline().strip(), "the stand-in printed less")
            self.assertFalse(gone(child), "the stand-in ended on its own")
        finally:
            parent.kill()
            parent.wait()
            parent.stdout.close()
        deadline = time.monotonic() + 120
        while not gone(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        ended = gone(child)
        if not ended:
            os.kill(child, 9)
        return ended

    def test_each_stand_in_ends_with_its_parent(self):
        for name, make in [("service", service), ("hanging sidecar", hanging_sidecar),
                           ("update host", update_host)]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                made = make(tmp)
                if made is None:
                    self.skipTest("minisign is not installed")
                self.assertTrue(self.orphan(*made), "%s outlived its parent" % name)


if __name__ == "__main__":
    unittest.main()
