"""The heartbeat cycle seen from the control center: schedule, connection
reuse, the heartbeat body, how each kind of answer is handled and which
commands then run."""

import json
import os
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
    closed_port,
    skip_under_emulation,
)
from log_messages import AGENT_SHUTTING_DOWN, REGISTER_FAILED, REGISTERING
# Short names: the tables below are lists of these events.
from log_messages import CONFIG_UPDATE_COMMAND as CONFIG
from log_messages import HEARTBEAT_FAILED as REQUEST_FAILED
from log_messages import HEARTBEAT_REJECTED as REJECTED
from log_messages import HEARTBEAT_SENT as SENT
from log_messages import PARSE_HEARTBEAT_FAILED as PARSE_FAILED
from log_messages import PROXY_PASS_UPDATE_COMMAND as PROXY_PASS
from log_messages import RECEIVED_COMMAND as RECEIVED
from log_messages import UNKNOWN_COMMAND as UNKNOWN
from waiting import wait_until

LEVELS = {
    SENT: "DEBUG", RECEIVED: "INFO", REJECTED: "WARN", PARSE_FAILED: "ERROR", REQUEST_FAILED: "WARN",
    CONFIG: "INFO", PROXY_PASS: "INFO", UNKNOWN: "WARN",
}
METRIC_KEYS = ["cpu_usage", "mem_usage", "connections", "bytes_in", "bytes_out", "latency_ms"]
FIRST_HEADERS = ["Host", "User-Agent", "Content-Length", "Content-Type", "Accept-Encoding"]


def nested(depth):
    """An answer with one command whose data makes the body `depth` levels
    deep (body object, result, commands, command, then the data arrays)."""
    arrays = depth - 4
    return (b'{"result":{"commands":[{"type":"UPDATE_CONFIG","data":' + b"[" * arrays + b"]" * arrays
            + b"}]}}")


def received(kind):
    return (RECEIVED, [["type", kind]])


# One heartbeat answer each, in order, with the log events that must follow
# it. SENT stands for the "heartbeat sent" entry of that heartbeat, whose
# members come from the heartbeat's own metrics.
ANSWERS = [
    ("two UPDATE_CONFIG, a cookie offered", Response.commands("UPDATE_CONFIG", "UPDATE_CONFIG",
                                                              headers=(("Set-Cookie", "session=e2e; Path=/"),)),
     [SENT, received("UPDATE_CONFIG"), (CONFIG, []), received("UPDATE_CONFIG"), (CONFIG, [])]),
    ("201 with a command", Response.commands("UPDATE_CONFIG", status=201), [(REJECTED, [["status", 201]])]),
    ("204", Response(status=204), [(REJECTED, [["status", 204]])]),
    ("empty 200", Response(status=200), [PARSE_FAILED]),
    ("success as a string", Response.json({"success": "true", "result": {"commands": [{"type": "UPDATE_PROXY_PASS"}]}}),
     [PARSE_FAILED]),
    ("top-level null", Response(body=b"null"), [SENT]),
    ("capitalised keys", Response(body=b'{"SUCCESS":true,"Result":{"COMMANDS":[{"TYPE":"UPDATE_PROXY_PASS",'
                                       b'"DATA":{"k":[1,2]}}]}}'),
     [SENT, received("UPDATE_PROXY_PASS"), (PROXY_PASS, [])]),
    ("gzip with unknown types", Response.commands("restart", {"type": ""}, None,
                                                  {"type": "UPDATE_CONFIG", "data": None}, gzip=True),
     [SENT, received("restart"), (UNKNOWN, [["type", "restart"]]), received(""), (UNKNOWN, [["type", ""]]),
      received(""), (UNKNOWN, [["type", ""]]), received("UPDATE_CONFIG"), (CONFIG, [])]),
    ("success false", Response.commands("UPDATE_CONFIG", success=False), [SENT, received("UPDATE_CONFIG"), (CONFIG, [])]),
    ("commands outside result", Response(body=b'{"success":true,"commands":[{"type":"UPDATE_CONFIG"}],'
                                              b'"result":{"commands":null}}'), [SENT]),
    ("trailing text", Response(body=b'{"result":{"commands":[{"type":"UPDATE_CONFIG"}]}} x'), [PARSE_FAILED]),
    ("fractional code", Response(body=b'{"code":1.5,"result":{"commands":[{"type":"UPDATE_CONFIG"}]}}'),
     [PARSE_FAILED]),
    ("302 to a GET", Response.redirect(302, "/hb/moved"), [SENT, received("UPDATE_PROXY_PASS"), (PROXY_PASS, [])]),
    ("cut mid-body", Response.commands("UPDATE_CONFIG", close_mid_body=True), [PARSE_FAILED]),
    ("nesting of 10000 levels", Response(body=nested(10000)), [SENT, received("UPDATE_CONFIG"), (CONFIG, [])]),
    ("nesting of 10001 levels", Response(body=nested(10001)), [PARSE_FAILED]),
]


class HeartbeatTestCase(AgentTestCase):
    def start(self, center, **settings):
        agent = self.start_agent(self.node_args(center.url, **settings))
        return agent

    def assert_body(self, request):
        self.assertEqual(request.request_line, "POST /api/node/heartbeat HTTP/1.1")
        self.assertEqual(request.header_names(), FIRST_HEADERS)
        self.assertEqual(request.header("Content-Type"), "application/json")
        self.assertEqual(request.header("Accept-Encoding"), "gzip")
        body = json.loads(request.body, object_pairs_hook=list)
        self.assertEqual([k for k, _ in body], ["node_id", "node_secret", "metrics"])
        self.assertEqual(body[0][1], "e2e-node")
        self.assertEqual(body[1][1], FAKE_SECRET)
        metrics = body[2][1]
        self.assertEqual([k for k, _ in metrics], METRIC_KEYS)
        values = dict(metrics)
        for key in METRIC_KEYS:
            self.assertIs(type(values[key]), int, key)
        self.assertTrue(0 <= values["cpu_usage"] <= 100)
        self.assertTrue(0 <= values["mem_usage"] <= 100)
        self.assertGreaterEqual(values["connections"], 0)
        self.assertGreaterEqual(values["latency_ms"], -1)
        compact = json.dumps(json.loads(request.body), separators=(",", ":")).encode()
        self.assertEqual(request.body, compact, "no white space in the body")
        return values


class Answers(HeartbeatTestCase):
    # A heartbeat for each kind of answer, a second apart.
    expected_seconds = 20

    def test_each_kind_of_answer(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, *[response for _, response, _ in ANSWERS])
        center.script("/hb/moved", Response.commands("UPDATE_PROXY_PASS"))
        agent = self.start(center, interval=1, timeout=5)
        count = len(ANSWERS) + 1
        center.wait_requests(count, HEARTBEAT_PATH, timeout=count + 10)
        expected_sent = sum(1 for _, _, events in ANSWERS if SENT in events) + 1
        agent.wait_message(SENT, count=expected_sent, timeout=10)
        agent.signal(signal.SIGTERM)
        agent.wait_exit()

        beats = center.requests(HEARTBEAT_PATH)
        metrics = [self.assert_body(request) for request in beats]
        expected = []
        for index, (_, _, events) in enumerate(ANSWERS):
            for event in events:
                if event == SENT:
                    m = metrics[index]
                    event = (SENT, [["cpu", m["cpu_usage"]], ["mem", m["mem_usage"]], ["conns", m["connections"]]])
                expected.append(event)
        entries = [e for e in agent.entries() if e.message in LEVELS]
        actual = []
        for entry in entries[: len(expected)]:
            self.assertEqual(entry.level, LEVELS[entry.message], entry.line)
            if entry.level in ("WARN", "ERROR"):
                self.assert_stack(entry)
            else:
                self.assertEqual(entry.frames, [])
            if entry.message == PARSE_FAILED:
                self.assertEqual([k for k, _ in entry.member_pairs], ["error"])
                self.assertTrue(entry.members["error"])
                actual.append(PARSE_FAILED)
            else:
                actual.append((entry.message, entry.member_pairs))
        self.assertEqual(actual, expected)
        self.assertEqual(entries[len(expected)].message, SENT, "the unscripted answer after the table")

        moved = center.requests("/hb/moved")
        self.assertEqual(len(moved), 1)
        self.assertEqual(moved[0].method, "GET")
        self.assertEqual(moved[0].body, b"")
        self.assertIsNone(moved[0].header("Content-Type"))


CAP = 1024 * 1024
CAP_COMMAND = b'{"result":{"commands":[{"type":"UPDATE_CONFIG"}]}}'


def padded(size, last=b" "):
    """An answer with one command, then blanks up to `size` bytes, the last of
    them `last`: an "x" there spoils the answer only if it is read."""
    return CAP_COMMAND + b" " * (size - len(CAP_COMMAND) - len(last)) + last


RUNS = [SENT, received("UPDATE_CONFIG"), (CONFIG, [])]

# Answers around the 1 MiB cap on the decoded body: the bytes up to the cap
# are used, the rest is a read error that is ignored.
CAP_ANSWERS = [
    ("exactly the cap", Response(body=padded(CAP)), RUNS),
    ("a byte past the cap", Response(body=padded(CAP + 1, b"x")), RUNS),
    ("the cap's last byte", Response(body=padded(CAP, b"x")), [PARSE_FAILED]),
    ("gzip, a byte past the cap", Response(body=padded(CAP + 1, b"x"), gzip=True), RUNS),
    # Half of the stream is sent, then the connection is held, with no time
    # limit: the command runs only if inflating stops at the cap.
    ("gzip far past the cap, then silence",
     Response(body=padded(8 * CAP, b"x"), gzip=True, stall_mid_body=True), RUNS),
]


class SizeCap(HeartbeatTestCase):
    def test_answers_are_read_up_to_one_mib(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, *[response for _, response, _ in CAP_ANSWERS])
        agent = self.start(center, interval=1, timeout=0)
        expected = [event for _, _, events in CAP_ANSWERS for event in events] + [SENT]
        agent.wait_message(SENT, count=expected.count(SENT), timeout=len(CAP_ANSWERS) + 10)
        entries = [e for e in agent.entries() if e.message in (SENT, RECEIVED, CONFIG, PARSE_FAILED)]
        actual = [e.message if e.message in (SENT, PARSE_FAILED) else (e.message, e.member_pairs)
                  for e in entries[: len(expected)]]
        self.assertEqual(actual, expected, [name for name, _, _ in CAP_ANSWERS])


class Schedule(HeartbeatTestCase):
    def test_first_heartbeat_goes_out_at_once(self):
        center = self.start_center()
        self.start(center)  # the default period of 30 s
        (register,) = center.wait_requests(1, REGISTER_PATH)
        (first,) = center.wait_requests(1, HEARTBEAT_PATH, timeout=5)
        self.assertLess(first.arrived - register.arrived, 4.0)

    def test_fixed_rate_on_one_connection(self):
        center = self.start_center()
        agent = self.start(center, interval=1)
        beats = center.wait_requests(7, HEARTBEAT_PATH, timeout=15)[:7]
        start = beats[0].arrived
        offsets = [round(b.arrived - start - k, 3) for k, b in enumerate(beats)]
        # A pause after each heartbeat instead of a fixed rate would drift by
        # the sampling time (at least 100 ms) per period: 0.6 s over six.
        self.assertLess(abs(offsets[-1]), 0.4, offsets)
        self.assertLess(max(offsets) - min(offsets), 0.45, offsets)
        (register,) = center.requests(REGISTER_PATH)
        self.assertEqual({b.connection for b in beats}, {beats[0].connection}, "one kept-alive connection")
        self.assertEqual({b.client_port for b in beats}, {beats[0].client_port})
        self.assertNotEqual(beats[0].connection, register.connection)
        agent.wait_message(SENT, count=5)

    def test_slow_answer_is_followed_at_once_without_backlog(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response.commands(delay=2.2))
        agent = self.start(center, interval=1, timeout=0)
        beats = center.wait_requests(4, HEARTBEAT_PATH, timeout=15)
        slow, after, next_tick, later = beats[:4]
        self.assertLess(after.arrived - slow.answered, 0.6, "the pending tick starts the next heartbeat at once")
        self.assertGreater(next_tick.arrived - after.arrived, 0.35, "ticks missed during the slow answer are dropped")
        self.assertLess(abs(next_tick.arrived - slow.arrived - 3), 0.3, "the schedule keeps its phase")
        self.assertLess(abs(later.arrived - slow.arrived - 4), 0.3)
        # No time limit: the slow answer was still taken.
        self.assertEqual(agent.find(REQUEST_FAILED), [])
        agent.wait_message(SENT, count=2)

    def test_time_limit(self):
        center = self.start_center()
        center.script(HEARTBEAT_PATH, Response(silent=True), Response.commands("UPDATE_CONFIG", stall_mid_body=True))
        agent = self.start(center, interval=1, timeout=1)
        center.wait_requests(1, HEARTBEAT_PATH)
        failure = agent.wait_message(REQUEST_FAILED, timeout=5)
        self.assertEqual([k for k, _ in failure.member_pairs], ["url", "error"])
        url = center.url + HEARTBEAT_PATH
        self.assertEqual(failure.members["url"], url)
        self.assertTrue(failure.members["error"].startswith(f'Post "{url}": '), failure.members["error"])
        self.assert_stack(failure)
        # When the limit strikes during the body, what arrived is decoded.
        (stalled,) = center.wait_requests(2, HEARTBEAT_PATH, timeout=5)[1:2]
        parse = agent.wait_message(PARSE_FAILED, timeout=5)
        self.assertGreater(parse.time().timestamp() - failure.time().timestamp(), 0.9)
        agent.wait_message(SENT, timeout=5)
        events = [e.message for e in agent.entries() if e.message in LEVELS]
        self.assertEqual(events[:3], [REQUEST_FAILED, PARSE_FAILED, SENT])

    def test_a_time_limit_too_large_to_count_means_no_practical_limit(self):
        center = self.start_center()
        agent = self.start(center, interval=1, timeout=99999999999)
        agent.wait_message(SENT, count=2)
        self.assertEqual(agent.find(REQUEST_FAILED), [])

    def test_unreachable_control_center_one_failure_per_period(self):
        base = f"http://127.0.0.1:{closed_port()}"
        agent = self.start_agent(self.node_args(base, interval=1))
        agent.wait_message(REGISTER_FAILED)
        failures = [agent.wait_message(REQUEST_FAILED, count=n, timeout=10) for n in (1, 2, 3, 4)]
        times = [f.time() for f in failures]
        gaps = [round((b - a).total_seconds(), 3) for a, b in zip(times, times[1:])]
        self.assertTrue(all(0.7 < g < 1.3 for g in gaps), gaps)
        self.assertEqual(failures[0].members["url"], base + HEARTBEAT_PATH)


# A name that no hosts file holds, so every lookup goes to the name server.
SILENT_HOST = "control.quellmor-e2e.test"


def _thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


class SilentNameServer(HeartbeatTestCase):
    """The agent's resolver points at a name server on loopback that reads
    every query and never answers. Only the agent sees it: it runs in a
    private mount namespace whose /etc/resolv.conf is the test's."""

    # The registration's 15 s limit, then a dozen heartbeats.
    expected_seconds = 70

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root for a private mount namespace and port 53")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("unshare -m is not permitted here: " + probe.stderr.decode(errors="replace"))
        self.server = None
        for last in range(2, 30):
            address = f"127.0.0.{last}"
            candidate = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                candidate.bind((address, 53))
            except OSError:
                candidate.close()
                continue
            self.server = candidate
            break
        if self.server is None:
            self.fail("no free loopback address for the silent name server")
        self.addCleanup(self.server.close)
        # Each lookup takes 20 s to give up: longer than the registration's
        # limit, and several heartbeats long.
        self.resolv_conf = self.write_file("resolv.conf", f"nameserver {address}\noptions timeout:10 attempts:2\n")
        # Host names from the hosts file and that name server only: no
        # resolver service of the machine may take the lookups elsewhere.
        self.nsswitch_conf = self.write_file("nsswitch.conf", "hosts: files dns\n")

    def start_resolving_agent(self, args):
        script = (
            'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && '
            'shift && exec "$@"'
        )
        return self.start_agent(
            ["-m", "sh", "-c", script, self.resolv_conf, self.nsswitch_conf, self.binary,
             "-config", self.empty_config] + args,
            isolate=False, binary="/usr/bin/unshare", argv0="unshare",
        )

    def queries(self):
        count = 0
        self.server.setblocking(False)
        try:
            while True:
                self.server.recvfrom(4096)
                count += 1
        except BlockingIOError:
            return count

    @skip_under_emulation("the agent runs behind unshare, in front of which the emulator cannot go")
    def test_time_limits_hold_whatever_the_name_server_does(self):
        url = f"http://{SILENT_HOST}:{closed_port()}"
        agent = self.start_resolving_agent(self.node_args(url, interval=1, timeout=1))
        registering = agent.wait_message(REGISTERING, timeout=10)
        registered = agent.wait_message(REGISTER_FAILED, timeout=30)
        # The registration's own limit is 15 s.
        waited = (registered.time() - registering.time()).total_seconds()
        self.assertGreaterEqual(waited, 14.5)
        self.assertLess(waited, 16.5)
        self.assertIn("context deadline exceeded", registered.members["error"])
        self.assertGreater(self.queries(), 0, "the lookups never reached the silent name server")

        # Each heartbeat: at most 0.1 s of processor window, 3 s of latency
        # probe and the 1 s time limit. Its abandoned lookups (the probe's and
        # the exchange's) go on until the resolver gives up; the number that
        # overlap is bounded by that time over the heartbeat's, so after the
        # first 20 s no more pile up.
        threads = []

        def twelve_failures():
            failures = agent.find(REQUEST_FAILED)
            threads.append((len(failures), _thread_count(agent.proc.pid)))
            return failures if len(failures) >= 12 else None

        failures = wait_until(twelve_failures, 90, "12 failed heartbeats (they stalled)", interval=0.2)
        for entry in failures:
            self.assertIn("context deadline exceeded", entry.members["error"])
        times = [registered.time()] + [e.time() for e in failures]
        gaps = [(b - a).total_seconds() for a, b in zip(times, times[1:])]
        print(f"\nthreads (heartbeats failed, threads): {threads[::10]}; gaps {[round(g, 2) for g in gaps]}")
        self.assertLess(max(gaps), 5.5, gaps)
        settled = [count for failed, count in threads if 5 <= failed < 8]
        late = [count for failed, count in threads if failed >= 8]
        self.assertLessEqual(max(late), max(settled) + 1, threads)
        self.assertLessEqual(max(count for _, count in threads), 16, threads)


class StopDuringHeartbeat(HeartbeatTestCase):
    def test_signal_while_a_heartbeat_waits(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(sig).name):
                center = self.start_center()
                center.set_default(HEARTBEAT_PATH, Response(silent=True))
                agent = self.start(center, interval=1, timeout=30)
                center.wait_requests(1, HEARTBEAT_PATH)
                agent.wait_signals_caught(signal.SIGINT, signal.SIGTERM)
                sent_at = time.monotonic()
                agent.signal(sig)
                self.assertEqual(agent.wait_exit(5), 0)
                self.assertLess(time.monotonic() - sent_at, 3.0, "the exchange's time limit is not waited for")
                self.assertEqual(len(agent.find(AGENT_SHUTTING_DOWN)), 1)


if __name__ == "__main__":
    unittest.main()
