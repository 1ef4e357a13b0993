"""The Windows build (quellmor.exe) run under Wine against the local control
center: registration and heartbeats over plain HTTP, a gzip answer, Ctrl+C,
the argument round trip through a restart, UTF-8 arguments and the
configuration file beside the executable.

QUELLMOR_BIN names the .exe, QUELLMOR_WINE Wine's loader (default
/usr/lib/wine/wine64). The Wine prefix and WINEDEBUG come from the
environment (scripts/test-windows.sh sets up a fresh prefix and a running
wineserver, so that each start is quick).

Some behaviour cannot be shown under Wine; those tests skip by name, with
the reason."""

import datetime
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

from harness import (
    FAKE_SECRET,
    HEARTBEAT_PATH,
    REGISTER_PATH,
    AgentTestCase,
    Response,
    USAGE_BODY,
    TestPki,
)
from log_messages import (
    AGENT_SHUTTING_DOWN,
    AGENT_STARTING,
    CONFIG_FILE_FAILED,
    CONFIG_UPDATE_COMMAND,
    HEARTBEAT_FAILED,
    HEARTBEAT_SENT,
    PARSE_HEARTBEAT_FAILED,
    PROXY_PASS_UPDATE_COMMAND,
    RECEIVED_COMMAND,
    REGISTER_FAILED,
    REGISTER_REJECTED,
    REGISTERED,
    REGISTERING,
    RESTART_COMMAND,
    SETTINGS_MISSING,
)

# A Wine start takes longer than a native one, above all the first in a
# prefix; these waits are bounds, not expected durations.
WAIT = 40.0

WINE_ENVIRONMENT = ("WINEPREFIX", "WINEDEBUG", "WINESERVER", "WINEDLLOVERRIDES", "WINEARCH")


def wine_environment() -> dict:
    """The Wine settings of this run, with Wine's debug output off unless
    asked for."""
    env = {name: os.environ[name] for name in WINE_ENVIRONMENT if name in os.environ}
    env.setdefault("WINEDEBUG", "-all")
    return env


def wine_loader() -> str:
    loader = os.environ.get("QUELLMOR_WINE") or "/usr/lib/wine/wine64"
    if not os.access(loader, os.X_OK):
        raise unittest.SkipTest(f"Wine's loader {loader} is missing (package wine64)")
    return loader


class WindowsAgentTestCase(AgentTestCase):
    """Runs QUELLMOR_BIN through Wine's loader: the loader is the process the
    harness starts and signals, the .exe its first argument."""

    def setUp(self):
        super().setUp()
        if not self.binary.lower().endswith(".exe"):
            raise unittest.SkipTest(f"QUELLMOR_BIN={self.binary} is no Windows build")
        self.wine = wine_loader()

    def copy_binary(self, dirname: str) -> str:
        """A copy of the agent as quellmor.exe in a new directory of the
        test's own; its path."""
        bindir = os.path.join(self.tmp, dirname)
        os.mkdir(bindir)
        exe = os.path.join(bindir, "quellmor.exe")
        shutil.copy2(self.binary, exe)
        return exe

    def start_agent(self, args, env=None, exe=None, **kwargs):
        wine_env = wine_environment()
        # A display would let Wine open windows (crash dialogs) nobody closes.
        wine_env.update({"DISPLAY": None, "WAYLAND_DISPLAY": None})
        wine_env.update(env or {})
        if kwargs.get("isolate", True):
            args = ["-config", self.empty_config] + list(args)
        kwargs["isolate"] = False
        for attempt in range(1, 4):
            agent = super().start_agent(
                [exe or self.binary] + list(args), env=wine_env, binary=self.wine, argv0=self.wine, **kwargs
            )
            if attempt == 3 or not wine_failed_to_start(agent):
                return agent
            print(f"Wine did not start {exe or self.binary} (status 1, no output); starting it again")


def wine_failed_to_start(agent) -> bool:
    """Under many short-lived processes, Wine 8 now and then fails to start a
    program at all: the loader ends with status 1 before the program ran,
    having written nothing but, at most, a "wine client error" line. The
    agent itself always writes something before it ends."""
    try:
        agent.wait_line(lambda line: not line.startswith("wine client error"), timeout=WAIT, what="output")
        return False
    except AssertionError:
        pass
    try:
        status = agent.proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        return False
    return status == 1 and not agent.stdout


class PlainHttp(WindowsAgentTestCase):
    def test_registration_and_heartbeats(self):
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, city="Hang zhou", interval=1))
        agent.wait_message(REGISTERED, timeout=WAIT)
        (register,) = center.wait_requests(1, REGISTER_PATH, timeout=WAIT)
        self.assertEqual(register.method, "POST")
        self.assertEqual(register.version, "HTTP/1.1")
        body = register.json()
        self.assertEqual(list(body), sorted(body), "members in key order")
        self.assertEqual(body["node_id"], "e2e-node")
        self.assertEqual(body["city"], "Hang zhou")
        self.assertEqual(body["node_secret"], FAKE_SECRET)
        self.assertEqual([body["local_http_port"], body["local_socks_port"], body["max_connections"]],
                         [3128, 1080, 100])
        self.assertEqual(register.header("Content-Type"), "application/json")
        self.assertEqual(register.header("Accept-Encoding"), "gzip")
        self.assertEqual(register.header("Content-Length"), str(len(register.body)))
        self.assertEqual(register.header("Host"), center.url.split("//", 1)[1])
        self.assert_user_agent(register.header("User-Agent"))
        self.assertIsNone(register.header("Cookie"))

        beats = center.wait_requests(3, HEARTBEAT_PATH, timeout=WAIT)
        for beat in beats:
            metrics = beat.json()["metrics"]
            self.assertEqual(
                list(metrics), ["cpu_usage", "mem_usage", "connections", "bytes_in", "bytes_out", "latency_ms"]
            )
            self.assertTrue(0 <= metrics["cpu_usage"] <= 100)
            self.assertTrue(0 < metrics["mem_usage"] <= 100)
            self.assertGreater(metrics["bytes_in"], 0, "loopback traffic at least")
            self.assertGreaterEqual(metrics["latency_ms"], 0, "the control center is reachable")
        self.assertEqual({b.connection for b in beats}, {beats[0].connection}, "one kept-alive connection")
        sent = agent.wait_message(HEARTBEAT_SENT, timeout=WAIT)
        self.assertEqual([k for k, _ in sent.member_pairs], ["cpu", "mem", "conns"])

    @unittest.skip("Wine's WinHTTP pools connections for the whole process, not per session, so the "
                   "heartbeat client takes over the registration's idle connection")
    def test_registration_and_heartbeats_share_no_connection(self):
        pass

    def test_time_limit_ends_a_silent_exchange(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response(silent=True))
        agent = self.start_agent(self.node_args(center.url, interval=30, timeout=1))
        (beat,) = center.wait_requests(1, HEARTBEAT_PATH, timeout=WAIT)
        failed = agent.wait_message(HEARTBEAT_FAILED, timeout=WAIT)
        # WinHTTP's own wait for an answer's head is 90 s.
        self.assertLess(time.monotonic() - beat.arrived, 5, "the 1 s limit ended the exchange")
        self.assertEqual(failed.members["url"], center.url + HEARTBEAT_PATH)
        self.assertIn("Client.Timeout exceeded", failed.members["error"])
        self.assert_stack(failed)

    def test_no_time_limit_waits_for_a_slow_answer(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.commands("UPDATE_CONFIG", delay=2.5))
        agent = self.start_agent(self.node_args(center.url, interval=30, timeout=0))
        # Waiting at the center first tells a heartbeat never sent from an
        # answer never read.
        center.wait_requests(1, HEARTBEAT_PATH, timeout=WAIT)
        agent.wait_message(CONFIG_UPDATE_COMMAND, timeout=WAIT)
        self.assertEqual(agent.find(HEARTBEAT_FAILED), [])

    def test_gzip_answer_is_decoded(self):
        center = self.start_center(gzip_answers=True)
        center.script(HEARTBEAT_PATH, Response.commands("UPDATE_CONFIG", gzip=True))
        agent = self.start_agent(self.node_args(center.url, interval=1))
        received = agent.wait_message(RECEIVED_COMMAND, timeout=WAIT)
        self.assertEqual(received.members, {"type": "UPDATE_CONFIG"})
        agent.wait_message(CONFIG_UPDATE_COMMAND, timeout=WAIT)
        self.assertEqual(agent.find(PARSE_HEARTBEAT_FAILED), [])

    def test_redirect_is_followed_by_the_agents_own_policy(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.redirect(307, "/hb/moved"))
        center.script("/hb/moved", Response.commands("UPDATE_PROXY_PASS"))
        agent = self.start_agent(self.node_args(center.url, interval=1))
        agent.wait_message(PROXY_PASS_UPDATE_COMMAND, timeout=WAIT)
        (moved,) = center.wait_requests(1, "/hb/moved", timeout=WAIT)
        (first,) = center.requests(HEARTBEAT_PATH)[:1]
        self.assertEqual(moved.method, "POST")
        self.assertEqual(moved.body, first.body)
        self.assertEqual(moved.header("Referer"), center.url + HEARTBEAT_PATH)

    def test_rejection_carries_a_stack_trace_of_the_agents_functions(self):
        center = self.start_center()
        center.script(REGISTER_PATH, Response(status=503))
        agent = self.start_agent(self.node_args(center.url))
        rejected = agent.wait_message(REGISTER_REJECTED, timeout=WAIT)
        self.assertEqual(rejected.members, {"status": 503})
        self.assert_stack(rejected)
        self.assertEqual(rejected.frames[0][0], "quellmor::registerNode")
        self.assertEqual(rejected.frames[-1][0], "main")

    def test_untrusted_certificate_fails_the_exchange(self):
        pki = TestPki(self.tmp)
        center = self.start_center(host="127.0.0.1", tls_cert=pki.cert, tls_key=pki.key)
        url = center.url.replace("http://", "https://")
        agent = self.start_agent(self.node_args(url))
        failed = agent.wait_message(REGISTER_FAILED, timeout=WAIT)
        self.assertEqual(failed.members["url"], url + REGISTER_PATH)
        self.assertTrue(failed.members["error"].startswith(f'Post "{url}{REGISTER_PATH}": '), failed.members)
        self.assertEqual(agent.find(REGISTERED), [])

    @unittest.skip("under Wine a private CA cannot be made trusted for WinHTTP without changing the host's "
                   "certificate store; verified HTTPS needs a real Windows host")
    def test_https_with_a_trusted_private_ca(self):
        pass


class Sampler(WindowsAgentTestCase):
    def test_heartbeat_counts_established_proxy_connections(self):
        held = []
        self.addCleanup(lambda: [sock.close() for sock in held])
        proxy = socket.socket()
        held.append(proxy)
        try:
            proxy.bind(("127.0.0.1", 3128))
        except OSError:
            self.skipTest("port 3128 on loopback is taken")
        proxy.listen()
        other = socket.socket()
        held.append(other)
        other.bind(("127.0.0.1", 0))
        other.listen()
        for listener, count in ((proxy, 2), (other, 3)):
            for _ in range(count):
                client = socket.create_connection(listener.getsockname(), timeout=5)
                server, _ = listener.accept()
                held += [client, server]

        center = self.start_center()
        self.start_agent(self.node_args(center.url, interval=1))
        beats = center.wait_requests(2, HEARTBEAT_PATH, timeout=WAIT)
        # The two accepted ends sit on port 3128; the clients' ends (remote
        # port 3128) and the connections to the other port do not count.
        self.assertEqual([b.json()["metrics"]["connections"] for b in beats[:2]], [2, 2])


class Lifecycle(WindowsAgentTestCase):
    def test_interrupt_ends_the_agent_with_status_0(self):
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, interval=1))
        agent.wait_message(HEARTBEAT_SENT, timeout=WAIT)
        agent.signal(signal.SIGINT)  # Wine delivers it as Ctrl+C
        self.assertEqual(agent.wait_exit(WAIT), 0)
        agent.wait_eof(WAIT)
        self.assertEqual(agent.messages().count(AGENT_SHUTTING_DOWN), 1)
        shutdown = agent.find(AGENT_SHUTTING_DOWN)[0]
        self.assertEqual((shutdown.level, shutdown.members_text, shutdown.frames), ("INFO", None, []))

    def test_interrupt_during_registration_ends_the_agent_at_once(self):
        center = self.start_center()
        center.script(REGISTER_PATH, Response(silent=True))
        agent = self.start_agent(self.node_args(center.url, interval=1))
        # The request is out; the answer never comes.
        center.wait_requests(1, REGISTER_PATH, timeout=WAIT)
        agent.wait_message(REGISTERING, timeout=WAIT)
        agent.signal(signal.SIGINT)
        start = time.monotonic()
        # Windows' default end is STATUS_CONTROL_C_EXIT; Wine's gives 0, so
        # only the manner of the end is checked.
        agent.wait_exit(WAIT)
        self.assertLess(time.monotonic() - start, 10, "not held until the registration's 15 s limit")
        self.assertNotIn(AGENT_SHUTTING_DOWN, agent.messages())
        self.assertEqual(center.requests(HEARTBEAT_PATH), [])

    @unittest.skip("Wine does not turn SIGTERM into a console event: it ends the process at once")
    def test_termination_ends_the_agent_with_status_0(self):
        pass

    def test_usage_listing_and_exit_statuses(self):
        for args, status, first_line in (
            (["-h"], 0, "Usage of "),
            (["-bogus"], 2, "flag provided but not defined: -bogus"),
            (["-node-id", "n"], 1, SETTINGS_MISSING),
        ):
            with self.subTest(args=args):
                agent = self.start_agent(args)
                self.assertEqual(agent.run_to_exit(WAIT), status)
                err = agent.stderr.decode()
                self.assertTrue(err.startswith(first_line), err[:200])
                self.assertTrue(err.endswith(USAGE_BODY), err[-300:])
                self.assertNotIn("\r", err, "lines end in LF alone")

    def test_time_stamps_in_the_local_zone(self):
        for zone, suffix, offset in (("UTC", "Z", 0), ("Asia/Kolkata", "+0530", 330), ("America/St_Johns", None, None)):
            with self.subTest(zone=zone):
                agent = self.start_agent(["-control-url", "http://127.0.0.1:1", "-node-id", "n",
                                          "-node-secret", FAKE_SECRET], env={"TZ": zone})
                before = datetime.datetime.now(datetime.timezone.utc)
                start = agent.wait_message(AGENT_STARTING, timeout=WAIT)
                if suffix is None:
                    # Newfoundland: -0330, or -0230 in its summer.
                    self.assertRegex(start.timestamp, r"-0[23]30$")
                else:
                    self.assertTrue(start.timestamp.endswith(suffix), start.timestamp)
                stamped = start.time()
                self.assertLess(abs((stamped - before).total_seconds()), 30, "local time and offset agree")
                if offset is not None:
                    self.assertEqual(stamped.utcoffset(), datetime.timedelta(minutes=offset))

    def test_utf8_arguments(self):
        center = self.start_center()
        node_id = "节点-7 ä"
        agent = self.start_agent(self.node_args(center.url, node_id=node_id, city="杭州"))
        start = agent.wait_message(AGENT_STARTING, timeout=WAIT)
        self.assertEqual(start.members["node_id"], node_id)
        (register,) = center.wait_requests(1, REGISTER_PATH, timeout=WAIT)
        self.assertEqual(register.json()["node_id"], node_id)
        self.assertEqual(register.json()["city"], "杭州")

    def test_configuration_file_beside_the_executable(self):
        center = self.start_center()
        exe = self.copy_binary("bin dir")
        bindir = os.path.dirname(exe)
        self.write_file(
            os.path.join(bindir, "quellmor.json"),
            '{"control_url": "%s", "node_id": "from-file", "node_secret": "%s", "interval": 1}'
            % (center.url, FAKE_SECRET),
        )
        agent = self.start_agent([], exe=exe, isolate=False)
        start = agent.wait_message(AGENT_STARTING, timeout=WAIT)
        self.assertEqual(start.members["node_id"], "from-file")
        self.assertEqual(start.members["interval"], "1s")
        center.wait_requests(1, REGISTER_PATH, timeout=WAIT)


    def test_configuration_file_with_a_non_ascii_path(self):
        center = self.start_center()
        path = self.write_file(
            "节点-配置.json",
            '{"control_url": "%s", "node_id": "from-file", "node_secret": "%s"}' % (center.url, FAKE_SECRET),
        )
        agent = self.start_agent(["-config", path], isolate=False)
        start = agent.wait_message(AGENT_STARTING, timeout=WAIT)
        self.assertEqual(start.members["node_id"], "from-file")
        self.assertNotIn(CONFIG_FILE_FAILED.encode(), agent.stderr)


class Restart(WindowsAgentTestCase):
    def test_restart_hands_every_argument_on_unchanged(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.commands("RESTART", "UPDATE_CONFIG"))
        # Empty values, blanks, quotes and backslashes (also before a quote
        # and at the end) must survive the Windows command line.
        args = self.node_args(
            center.url,
            node_id='n "7" \\',
            province="",
            city='C:\\dir\\ a\\"b',
            public_ip="\\\\server\\share\\",
            interval=1,
        ) + ["", "-after", "end\\"]
        agent = self.start_agent(args)
        self.assertEqual(agent.wait_exit(WAIT), 0, "the old copy ends with status 0")
        restarting = agent.wait_message(RESTART_COMMAND, timeout=WAIT)
        self.assert_stack(restarting)
        first, second = center.wait_requests(2, REGISTER_PATH, timeout=WAIT)
        self.assertEqual(first.json()["node_id"], 'n "7" \\')
        self.assertEqual(first.json()["city"], 'C:\\dir\\ a\\"b')
        self.assertEqual(first.json()["public_ip"], "\\\\server\\share\\")
        self.assertEqual(second.body, first.body)
        agent.wait_message(AGENT_STARTING, count=2, timeout=WAIT)
        center.wait_requests(2, HEARTBEAT_PATH, timeout=WAIT)
        messages = agent.messages()
        self.assertNotIn(AGENT_SHUTTING_DOWN, messages)
        self.assertNotIn(CONFIG_UPDATE_COMMAND, messages[: messages.index(RESTART_COMMAND) + 2])
        self.assertEqual(messages.count(RESTART_COMMAND), 1)


if __name__ == "__main__":
    unittest.main()
