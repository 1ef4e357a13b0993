"""Start line, orderly stop on SIGINT/SIGTERM, and the default end of a
signal that arrives while the agent is still registering."""

import datetime
import fcntl
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (
    FAKE_PROXY_PASS,
    FAKE_SECRET,
    HEARTBEAT_PATH,
    REGISTER_PATH,
    AgentTestCase,
    Response,
    clean_env,
    parse_entries,
    skip_under_emulation,
)
from log_messages import (
    AGENT_SHUTTING_DOWN,
    AGENT_STARTING,
    BUILD_HEARTBEAT_FAILED,
    BUILD_REGISTER_FAILED,
    HEARTBEAT_SENT,
    REGISTERED,
    REGISTERING,
    START_HEARTBEAT_FAILED,
    START_SHUTDOWN_WATCHDOG_FAILED,
)
from waiting import wait_until


class StartLine(AgentTestCase):
    def test_first_line_format(self):
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, node_id="n1"))
        before = datetime.datetime.now(datetime.timezone.utc)
        entry = agent.wait_message(AGENT_STARTING)
        self.assertEqual(entry.index, 0)
        self.assertEqual(agent.lines()[0], entry.line, "nothing precedes the start line")
        self.assertRegex(entry.timestamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertLess(abs((entry.time() - before).total_seconds()), 5)
        self.assertEqual(entry.level, "INFO")
        self.assertRegex(entry.site, r"^quellmor/main\.cpp:[1-9]\d*$")
        self.assertEqual(
            entry.members_text, '{"node_id": "n1", "control_url": "%s", "interval": "30s"}' % center.url
        )
        self.assertFalse(entry.extra_tabs)
        agent.wait_message(REGISTERED)
        self.assertEqual(entry.frames, [], "info entries carry no stack")

    def test_text_members_are_escaped_for_the_log(self):
        center = self.start_center()
        node_id = 'q"b\\n\n\r\t\x01\x08\x0c杭\u2028<>&/\x7f'.encode() + b"\xff|"
        agent = self.start_agent(self.node_args(center.url, node_id=None) + ["-node-id", node_id])
        entry = agent.wait_message(AGENT_STARTING)
        escaped = 'q\\"b\\\\n\\n\\r\\t\\u0001\\u0008\\u000c杭\u2028<>&/\x7f\\ufffd|'
        self.assertTrue(entry.members_text.startswith('{"node_id": "%s", ' % escaped), entry.members_text)
        registering = agent.wait_message(REGISTERING)
        self.assertEqual(registering.members_text, '{"node_id": "%s", "proxy_user": "e2e-user"}' % escaped)
        # The wire form escapes the same value differently.
        (request,) = center.wait_requests(1, "/api/node/register")
        self.assertIn(b'"node_id":"q\\"b\\\\n\\n\\r\\t\\u0001\\b\\f\xe6\x9d\xad\\u2028\\u003c\\u003e\\u0026/\x7f\\ufffd|"',
                      request.body)

    def test_time_stamp_shows_the_local_offset(self):
        center = self.start_center()
        cases = [("UTC-8", r"\+0800"), ("<-0330>3:30", r"-0330"), ("Etc/UTC", "Z")]
        for tz, zone in cases:
            with self.subTest(tz):
                agent = self.start_agent(self.node_args(center.url), env={"TZ": tz})
                entry = agent.wait_message(AGENT_STARTING)
                agent.kill()
                self.assertRegex(entry.timestamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}" + zone + "$")
                hours = {"Z": 0, r"\+0800": 8, "-0330": -3.5}[zone]
                local = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=hours)))
                shown = datetime.datetime.strptime(entry.timestamp[:23], "%Y-%m-%dT%H:%M:%S.%f")
                self.assertLess(abs((shown - local.replace(tzinfo=None)).total_seconds()), 5)


class Stop(AgentTestCase):
    def started_agent(self):
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, interval=1))
        agent.wait_message(REGISTERED)
        agent.wait_signals_caught(signal.SIGINT, signal.SIGTERM)
        return center, agent

    def assert_one_shutdown(self, agent):
        lines = [e for e in agent.entries() if e.message == AGENT_SHUTTING_DOWN]
        self.assertEqual(len(lines), 1, agent.messages())
        entry = lines[0]
        self.assertEqual(entry.level, "INFO")
        self.assertRegex(entry.line, rf"^\S+\tINFO\tquellmor/main\.cpp:\d+\t{re.escape(AGENT_SHUTTING_DOWN)}$")
        self.assertIn(entry.line.encode() + b"\n", agent.stderr)

    def test_signal_after_start_stops_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name):
                _, agent = self.started_agent()
                agent.signal(sig)
                self.assertEqual(agent.wait_exit(5), 0)
                self.assert_one_shutdown(agent)

    def test_second_signal_during_shutdown_changes_nothing(self):
        for first, second in ((signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGTERM)):
            with self.subTest(f"{signal.Signals(first).name} then {signal.Signals(second).name}"):
                _, agent = self.started_agent()
                agent.signal(first)
                agent.signal(second)
                self.assertEqual(agent.wait_exit(5), 0)
                self.assert_one_shutdown(agent)

    def test_signal_during_registration_ends_by_that_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name):
                center = self.start_center()
                center.set_default(REGISTER_PATH, Response(silent=True))
                agent = self.start_agent(self.node_args(center.url, interval=1))
                center.wait_requests(1, REGISTER_PATH)
                agent.wait_message(REGISTERING)
                agent.signal(sig)
                self.assertEqual(agent.wait_exit(5), -sig)
                self.assertNotIn(AGENT_SHUTTING_DOWN, agent.messages())
                self.assertEqual(center.requests(HEARTBEAT_PATH), [], "no heartbeat after an early signal")


class RawAgentTestCase(AgentTestCase):
    """Runs the agent with standard streams the harness would not give it."""

    def spawn(self, args, **popen):
        proc = subprocess.Popen(
            [self.binary, "-config", self.empty_config] + args,
            env=clean_env(self.home),
            cwd=self.tmp,
            start_new_session=True,
            **popen,
        )
        self.addCleanup(self._kill, proc)
        return proc

    def copy_for_other_users(self):
        """A copy of the agent, and an empty configuration file, in a
        directory that every user may read: another user may not reach the
        build tree."""
        bindir = tempfile.mkdtemp(prefix="quellmor-e2e-bin-")
        self.addCleanup(shutil.rmtree, bindir, True)
        os.chmod(bindir, 0o755)
        binary = os.path.join(bindir, "quellmor")
        shutil.copy2(self.binary, binary)
        config = os.path.join(bindir, "empty.json")
        with open(config, "w") as f:
            f.write("{}")
        os.chmod(config, 0o644)
        return binary, config

    def spawn_as_nobody(self, argv, stderr=subprocess.DEVNULL, **popen):
        """Starts `argv` as the user nobody, in /, with only stderr open (to
        `stderr`); it is killed after the test."""
        proc = subprocess.Popen(
            argv,
            # The sanitizer's suppressions file may lie where nobody cannot
            # read it, which would end the agent at its start.
            env=clean_env("/", {"TSAN_OPTIONS": None}),
            cwd="/",
            user=65534,
            group=65534,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=stderr,
            start_new_session=True,
            **popen,
        )
        self.addCleanup(self._kill, proc)
        return proc

    @staticmethod
    def _kill(proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(10)

    def wait_exit(self, proc, timeout):
        started = time.monotonic()
        try:
            code = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the agent still runs {timeout}s after the signal")
        return code, time.monotonic() - started


@skip_under_emulation("the test starts the agent itself, with descriptors closed, and reads its descriptors")
class ClosedStandardStreams(RawAgentTestCase):
    def test_agent_runs_and_stops_normally_with_closed_streams(self):
        """Started as `quellmor ... >&- 2>&-` (and with stdin closed too), the
        agent keeps its heartbeat going; its signal pipe must not land on a
        standard stream, where a log line would read as a stop signal."""
        for closed in ((1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                center = self.start_center()
                proc = self.spawn(
                    self.node_args(center.url, interval=1),
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                    preexec_fn=lambda: [os.close(fd) for fd in closed],
                )
                center.wait_requests(3, HEARTBEAT_PATH, timeout=15)
                self.assertIsNone(proc.poll(), "the agent stopped by itself")
                if os.geteuid() == 0:  # the agent is not dumpable: only root sees its descriptors
                    for fd in closed:
                        self.assertEqual(os.readlink(f"/proc/{proc.pid}/fd/{fd}"), "/dev/null")
                proc.send_signal(signal.SIGTERM)
                code, _ = self.wait_exit(proc, 5)
                self.assertEqual(code, 0)


def _write_syscall_number():
    return {"x86_64": 1, "aarch64": 64, "armv7l": 4, "i686": 4}.get(os.uname().machine)


def _blocked_writing_stderr(pid):
    """Whether a thread of `pid` sits in write(2) on descriptor 2; None when
    that cannot be seen (the agent is not dumpable, so only a process that
    may trace it reads its system calls)."""
    number = _write_syscall_number()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except PermissionError:
            return None
        except OSError:
            continue
        if len(fields) > 1 and fields[0] == str(number) and int(fields[1], 16) == 2:
            return True
    return False


UNOBSERVABLE = "unobservable"


def _stderr_write_seen(pid):
    """Truthy once a thread of `pid` is seen blocked writing stderr, or
    UNOBSERVABLE when its system calls cannot be read."""
    blocked = _blocked_writing_stderr(pid)
    return UNOBSERVABLE if blocked is None else blocked


@skip_under_emulation("the test starts the agent itself and reads its threads' system calls")
class BlockedStandardError(RawAgentTestCase):
    def test_stop_signal_ends_the_agent_while_stderr_is_blocked(self):
        """When whatever reads stderr stops reading, a log write blocks with
        the log's lock held; SIGTERM must still end the agent promptly (its
        shutdown line may be lost)."""
        if _write_syscall_number() is None:
            self.skipTest(f"no write(2) number known for {os.uname().machine}")
        center = self.start_center()
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        proc = self.spawn(
            self.node_args(center.url, interval=1),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=write_end,
        )
        try:
            # Let it register and subscribe to the stop signals: the second
            # heartbeat follows the subscription.
            center.wait_requests(2, HEARTBEAT_PATH, timeout=15)
            # The reader stops: fill what room the pipe has left, through a
            # non-blocking description of its own (the agent's stays blocking).
            filler = os.open(f"/proc/self/fd/{write_end}", os.O_WRONLY | os.O_NONBLOCK)
            try:
                for chunk in (512, 1):
                    try:
                        while True:
                            os.write(filler, b"x" * chunk)
                    except BlockingIOError:
                        pass
            finally:
                os.close(filler)
        finally:
            os.close(write_end)
        seen = wait_until(lambda: _stderr_write_seen(proc.pid), 10, "a thread of the agent blocked writing stderr")
        if seen == UNOBSERVABLE:
            # Nothing comes out of an agent whose log is blocked, and its
            # threads' system calls are hidden: two heartbeat periods surely
            # fill the pipe.
            time.sleep(2.5)
        proc.send_signal(signal.SIGTERM)
        code, waited = self.wait_exit(proc, 2.5)
        self.assertEqual(code, 0)
        self.assertLess(waited, 2.5)


class Secrets(RawAgentTestCase):
    @skip_under_emulation("/proc/PID/cmdline shows the emulator's command line, not the agent's")
    def test_secret_options_are_hidden_from_other_users(self):
        """Other local users read /proc/PID/cmdline: the secret values given
        as options are overwritten there once parsed, whatever the option's
        form, and the process is not dumpable (so its environment, memory and
        a core dump stay out of reach). The values reach the control center
        unchanged."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run the agent as another user")
        binary, config = self.copy_for_other_users()
        forms = [
            ["-node-secret", FAKE_SECRET, "--proxy-pass=" + FAKE_PROXY_PASS],
            ["--node-secret=" + FAKE_SECRET, "-proxy-pass", FAKE_PROXY_PASS, "-node-secret", FAKE_SECRET],
        ]
        for secrets in forms:
            with self.subTest(secrets[0]):
                center = self.start_center()
                args = ["-config", config, "-control-url", center.url, "-node-id", "hidden", "-interval", "1"]
                proc = self.spawn_as_nobody([binary] + args + secrets)
                # The second heartbeat follows the subscription to SIGTERM.
                center.wait_requests(2, HEARTBEAT_PATH, timeout=15)
                (register,) = center.requests(REGISTER_PATH)
                self.assertEqual(register.json()["node_secret"], FAKE_SECRET)
                self.assertEqual(register.json()["proxy_pass"], FAKE_PROXY_PASS)

                with open(f"/proc/{proc.pid}/cmdline", "rb") as f:
                    shown = f.read().split(b"\0")[:-1]
                expected = [binary.encode()] + [a.encode() for a in args]
                for secret in secrets:
                    for value in (FAKE_SECRET, FAKE_PROXY_PASS):
                        secret = secret.replace(value, "*" * len(value))
                    expected.append(secret.encode())
                self.assertEqual(shown, expected)
                # A process that is not dumpable has its /proc files owned by
                # root, whoever runs it.
                self.assertEqual(os.stat(f"/proc/{proc.pid}/environ").st_uid, 0)
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(5), 0)

    def test_control_url_password_is_masked_on_every_line(self):
        """In the start line and in the failure lines, also for a password
        whose unescaped "/" or "#" keeps the URL from parsing."""
        center = self.start_center()
        cases = [
            ("node:hunter2", REGISTERED, HEARTBEAT_SENT),
            ("node:hun/ter2", BUILD_REGISTER_FAILED, BUILD_HEARTBEAT_FAILED),
            ("node:hun#ter2", BUILD_REGISTER_FAILED, BUILD_HEARTBEAT_FAILED),
        ]
        for userinfo, registered, heartbeat in cases:
            with self.subTest(userinfo):
                url = center.url.replace("http://", f"http://{userinfo}@")
                agent = self.start_agent(self.node_args(url, interval=1))
                entry = agent.wait_message(AGENT_STARTING)
                self.assertEqual(entry.members["control_url"], center.url.replace("http://", "http://node:***@"))
                agent.wait_message(registered, timeout=20)
                agent.wait_message(heartbeat, timeout=20)
                agent.kill()
                for piece in (b"hunter2", b"hun/", b"hun#", b"ter2"):
                    self.assertNotIn(piece, agent.stderr)


THREAD_REFUSED = "start thread: Resource temporarily unavailable"


def _no_room_for_another_thread():
    # RLIMIT_NPROC counts every thread of the user; the agent's main thread
    # uses up a limit of one.
    resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))


@skip_under_emulation("the process limit would bind the emulator's own threads")
class RefusedThreads(RawAgentTestCase):
    """The system refuses the agent's threads: RLIMIT_NPROC does not bind
    root, so the agent runs as nobody. Its stderr goes to a file, read once
    the run is over."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root to run the agent as another user")
        self.other_binary, self.other_config = self.copy_for_other_users()
        self.stderr_path = os.path.join(self.tmp, "stderr.log")

    def spawn_limited(self, center, **popen):
        args = ["-config", self.other_config, "-control-url", center.url, "-node-id", "limited",
                "-node-secret", FAKE_SECRET, "-proxy-pass", FAKE_PROXY_PASS, "-interval", "1"]
        with open(self.stderr_path, "wb") as stderr:
            return self.spawn_as_nobody([self.other_binary] + args, stderr, **popen)

    def limit_as_nobody(self, pid):
        # Another user's limits are set only with CAP_SYS_RESOURCE, which the
        # root of a container may lack; the agent's own user may always.
        prlimit = shutil.which("prlimit", path="/usr/bin:/bin")
        if prlimit is None:
            self.skipTest("no prlimit (util-linux) to limit the running agent")
        subprocess.run([prlimit, "--pid", str(pid), "--nproc=1:1"], user=65534, group=65534, cwd="/",
                       env=clean_env("/"), check=True, timeout=10)

    def exit_status(self, proc, timeout):
        try:
            return proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the agent still runs after {timeout}s:\n{self.stderr().decode(errors='replace')}")

    def stderr(self) -> bytes:
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def entries(self):
        raw = self.stderr()
        self.assertNotIn(b"terminate called", raw)
        self.assertNotIn(FAKE_SECRET.encode(), raw)
        self.assertNotIn(FAKE_PROXY_PASS.encode(), raw)
        return parse_entries(raw.decode("utf-8", "surrogateescape").splitlines())

    def test_no_heartbeat_thread_ends_the_agent_with_status_3(self):
        """Registered, but without a thread for the heartbeat cycle: an error
        line and status 3 (a supervisor starts it again), not SIGABRT."""
        center = self.start_center()
        proc = self.spawn_limited(center, preexec_fn=_no_room_for_another_thread)
        self.assertEqual(self.exit_status(proc, 20), 3, self.stderr().decode(errors="replace"))
        entries = self.entries()
        self.assertEqual([(e.level, e.message) for e in entries[-2:]],
                         [("INFO", REGISTERED), ("ERROR", START_HEARTBEAT_FAILED)])
        self.assertEqual(entries[-1].members_text, '{"error": "%s"}' % THREAD_REFUSED)
        self.assert_stack(entries[-1])
        self.assertEqual(len(center.requests(REGISTER_PATH)), 1)
        self.assertEqual(center.requests(HEARTBEAT_PATH), [], "no heartbeat without its thread")

    def test_threads_refused_once_running_only_cost_the_latency_and_the_stop_bound(self):
        """The limit set on the running agent: each latency probe's name
        resolution is refused, so heartbeats go on with latency -1; the stop
        warns that its watchdog could not start, then ends as always."""
        center = self.start_center()
        proc = self.spawn_limited(center)
        # The second heartbeat follows the subscription to SIGTERM.
        before = center.wait_requests(2, HEARTBEAT_PATH, timeout=15)
        self.assertTrue(any(r.json()["metrics"]["latency_ms"] >= 0 for r in before), "the probe works unlimited")
        self.limit_as_nobody(proc.pid)
        # The first heartbeat after this may have taken its sample already.
        seen = len(center.requests(HEARTBEAT_PATH))
        limited = center.wait_requests(seen + 2, HEARTBEAT_PATH, timeout=15)[-1]
        self.assertEqual(limited.json()["metrics"]["latency_ms"], -1)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.exit_status(proc, 5), 0)
        entries = self.entries()
        # The heartbeat thread may still add its lines in between.
        stop = [e for e in entries if e.message in (START_SHUTDOWN_WATCHDOG_FAILED, AGENT_SHUTTING_DOWN)]
        self.assertEqual([(e.level, e.message) for e in stop],
                         [("WARN", START_SHUTDOWN_WATCHDOG_FAILED), ("INFO", AGENT_SHUTTING_DOWN)])
        self.assertEqual(stop[0].members_text, '{"error": "%s"}' % THREAD_REFUSED)
        self.assert_stack(stop[0])
        self.assertNotIn("ERROR", [e.level for e in entries])


if __name__ == "__main__":
    unittest.main()
