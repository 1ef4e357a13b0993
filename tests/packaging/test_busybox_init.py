"""The BusyBox init script against the installed agent and the local control
center, with BusyBox's own applets (sh, start-stop-daemon, logger, syslogd)
first on PATH, as on a Buildroot node.

Environment: QUELLMOR_STAGE is the root the agent and the script are
installed under (usr/bin/quellmor, etc/init.d/S95quellmor). The script's
paths point into a temporary directory, so nothing of the machine's own is
used. BusyBox's syslogd binds /dev/log, so the test must run where /dev is
private (tests/packaging/busybox.sh runs it in a mount namespace of its own
with a fresh /dev).
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from control_center import REGISTER_PATH, ControlCenter  # noqa: E402
from log_messages import AGENT_SHUTTING_DOWN, AGENT_STARTING  # noqa: E402
from waiting import wait_until  # noqa: E402

STAGE = os.environ.get("QUELLMOR_STAGE", "")
SCRIPT_NAME = "S95quellmor"
NODE_ID = "busybox-node"
FAKE_SECRET = "busybox-FAKE-node-secret-5e21"
WAIT = 10.0
# Longer than the script's own start and stop waits.
SCRIPT_TIMEOUT = 30.0




def argv0(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode()
    except OSError:
        return ""


@unittest.skipUnless(STAGE, "QUELLMOR_STAGE names the installed tree")
@unittest.skipUnless(shutil.which("busybox"), "needs Debian's busybox")
class BusyBoxInitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quellmor-busybox-")
        # Class cleanups run even when this set-up fails halfway.
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.daemon = os.path.join(STAGE, "usr", "bin", "quellmor")
        cls.script = os.path.join(STAGE, "etc", "init.d", SCRIPT_NAME)
        cls.bin = os.path.join(cls.tmp, "bin")
        os.mkdir(cls.bin)
        subprocess.run(["busybox", "--install", "-s", cls.bin], check=True, timeout=WAIT)
        cls.messages = os.path.join(cls.tmp, "messages")
        cls.pidfile = os.path.join(cls.tmp, "quellmor.pid")
        cls.defaults = os.path.join(cls.tmp, "default-quellmor")
        cls.center = ControlCenter().start()
        cls.addClassCleanup(cls.center.stop)
        cls.config = os.path.join(cls.tmp, "quellmor.json")
        with open(os.open(cls.config, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(
                '{"control_url": "%s", "node_id": "%s", "node_secret": "%s", "interval": 1}\n'
                % (cls.center.url, NODE_ID, FAKE_SECRET)
            )
        cls.syslogd = subprocess.Popen(
            [os.path.join(cls.bin, "syslogd"), "-n", "-O", cls.messages],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        cls.addClassCleanup(cls.stopSyslogd)
        wait_until(lambda: os.path.exists("/dev/log"), WAIT, "syslogd's /dev/log")

    @classmethod
    def stopSyslogd(cls):
        cls.syslogd.terminate()
        try:
            cls.syslogd.wait(WAIT)
        except subprocess.TimeoutExpired:
            cls.syslogd.kill()
            cls.syslogd.wait(WAIT)

    def setUp(self):
        if os.path.exists(self.defaults):
            os.unlink(self.defaults)
        self.assertEqual(self.agent_pids(), [], "an agent from an earlier test is still running")

    def tearDown(self):
        self.init("stop")
        for pid in self.agent_pids():
            os.kill(pid, signal.SIGKILL)

    # ----- helpers -----

    def init(self, action: str) -> subprocess.CompletedProcess:
        env = {
            "PATH": self.bin,
            "QUELLMOR_DEFAULTS": self.defaults,
            "QUELLMOR_DAEMON": self.daemon,
            "QUELLMOR_CONFIG": self.config,
            "QUELLMOR_PIDFILE": self.pidfile,
        }
        return subprocess.run(
            [os.path.join(self.bin, "sh"), self.script, action],
            env=env,
            capture_output=True,
            text=True,
            timeout=SCRIPT_TIMEOUT,
        )

    def agent_pids(self) -> list:
        pids = [int(name) for name in os.listdir("/proc") if name.isdigit()]
        return sorted(pid for pid in pids if argv0(pid) == self.daemon)

    def registrations(self) -> list:
        return [r.json() for r in self.center.requests(REGISTER_PATH)]

    def wait_registrations(self, count: int) -> list:
        return [r.json() for r in self.center.wait_requests(count, REGISTER_PATH, WAIT)]

    def syslog(self) -> str:
        with open(self.messages, encoding="utf-8", errors="replace") as f:
            return f.read()

    def start_agent(self) -> int:
        before = len(self.registrations())
        started = self.init("start")
        self.assertEqual((started.returncode, started.stdout), (0, "Starting quellmor: OK\n"))
        self.wait_registrations(before + 1)
        pids = self.agent_pids()
        self.assertEqual(len(pids), 1, pids)
        return pids[0]

    # ----- tests -----

    def test_start_runs_one_agent_that_registers_and_status_reports_it(self):
        pid = self.start_agent()
        self.assertEqual(self.registrations()[-1]["node_id"], NODE_ID)
        with open(self.pidfile) as f:
            self.assertEqual(int(f.read()), pid)

        status = self.init("status")
        self.assertEqual((status.returncode, status.stdout), (0, f"quellmor is running (pid {pid})\n"))

        again = self.init("start")
        self.assertEqual((again.returncode, again.stdout), (0, "Starting quellmor: already running\n"))
        self.assertEqual(self.agent_pids(), [pid])

    def test_stop_ends_the_agent_in_order_and_its_log_reaches_syslog(self):
        self.start_agent()
        stopped = self.init("stop")
        self.assertEqual((stopped.returncode, stopped.stdout), (0, "Stopping quellmor: OK\n"))
        self.assertEqual(self.agent_pids(), [])
        self.assertFalse(os.path.exists(self.pidfile))

        status = self.init("status")
        self.assertEqual((status.returncode, status.stdout), (3, "quellmor is not running\n"))
        # logger hands the last line over once the agent's end closes the pipe.
        wait_until(lambda: AGENT_SHUTTING_DOWN in self.syslog(), WAIT, "the shutdown line in syslog")
        log = self.syslog()
        for message in (AGENT_STARTING, AGENT_SHUTTING_DOWN):
            self.assertRegex(log, rf"quellmor: \S+\tINFO\t\S+\t{re.escape(message)}")
        self.assertNotIn(FAKE_SECRET, log)

    def test_restart_replaces_the_agent(self):
        first = self.start_agent()
        before = len(self.registrations())
        restarted = self.init("restart")
        self.assertEqual(restarted.returncode, 0, restarted.stdout)
        self.assertEqual(restarted.stdout, "Stopping quellmor: OK\nStarting quellmor: OK\n")
        self.wait_registrations(before + 1)
        pids = self.agent_pids()
        self.assertEqual(len(pids), 1, pids)
        self.assertNotEqual(pids[0], first)

    def test_stop_succeeds_when_the_agent_has_died(self):
        pid = self.start_agent()
        os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.agent_pids(), WAIT, "the killed agent to go")

        status = self.init("status")
        self.assertEqual(status.returncode, 3, status.stdout)
        stopped = self.init("stop")
        self.assertEqual((stopped.returncode, stopped.stdout), (0, "Stopping quellmor: OK\n"))
        self.assertFalse(os.path.exists(self.pidfile))

    def test_the_copy_started_by_a_restart_command_is_still_the_service(self):
        first = self.start_agent()
        before = len(self.registrations())
        self.center.queue_command(NODE_ID, "RESTART")
        self.wait_registrations(before + 1)
        pids = wait_until(lambda: (p := self.agent_pids()) and p != [first] and p, WAIT, "the new copy alone")
        self.assertEqual(len(pids), 1, pids)

        status = self.init("status")
        self.assertEqual((status.returncode, status.stdout), (0, f"quellmor is running (pid {pids[0]})\n"))
        stopped = self.init("stop")
        self.assertEqual(stopped.returncode, 0, stopped.stdout)
        self.assertEqual(self.agent_pids(), [])

    def test_options_come_from_the_defaults_file(self):
        with open(self.defaults, "w") as f:
            f.write('QUELLMOR_ARGS="-node-id from-defaults-file -province Zhejiang"\n')
        self.start_agent()
        registered = self.registrations()[-1]
        self.assertEqual((registered["node_id"], registered["province"]), ("from-defaults-file", "Zhejiang"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
