"""Start line, orderly stop on SIGINT/SIGTERM, and the default end of a
signal that arrives while the agent is still registering."""

import datetime
import re
import signal
import unittest

from harness import HEARTBEAT_PATH, REGISTER_PATH, AgentTestCase, Response

STARTING = "heartbeat agent starting"
SHUTDOWN = "agent shutting down"
REGISTERED = "node registered successfully"


class StartLine(AgentTestCase):
    def test_first_line_format(self):
        center = self.start_center()
        agent = self.start_agent(self.node_args(center.url, node_id="n1"))
        before = datetime.datetime.now(datetime.timezone.utc)
        entry = agent.wait_message(STARTING)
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
        entry = agent.wait_message(STARTING)
        escaped = 'q\\"b\\\\n\\n\\r\\t\\u0001\\u0008\\u000c杭\u2028<>&/\x7f\\ufffd|'
        self.assertTrue(entry.members_text.startswith('{"node_id": "%s", ' % escaped), entry.members_text)
        registering = agent.wait_message("registering node with server")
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
                entry = agent.wait_message(STARTING)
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
        lines = [e for e in agent.entries() if e.message == SHUTDOWN]
        self.assertEqual(len(lines), 1, agent.messages())
        entry = lines[0]
        self.assertEqual(entry.level, "INFO")
        self.assertRegex(entry.line, r"^\S+\tINFO\tquellmor/main\.cpp:\d+\tagent shutting down$")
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
                agent.wait_message("registering node with server")
                agent.signal(sig)
                self.assertEqual(agent.wait_exit(5), -sig)
                self.assertNotIn(SHUTDOWN, agent.messages())
                self.assertEqual(center.requests(HEARTBEAT_PATH), [], "no heartbeat after an early signal")


if __name__ == "__main__":
    unittest.main()
