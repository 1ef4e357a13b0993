"""Command line, usage listing, exit statuses and the precedence of the
configuration sources, seen from outside the agent."""

import json
import os
import shutil
import tempfile
import unittest

from harness import FAKE_SECRET, AgentTestCase, agent_binary, usage
from log_messages import AGENT_STARTING, CONFIG_FILE_FAILED, INVALID_INTERVAL, SETTINGS_MISSING

MISSING = SETTINGS_MISSING.encode() + b"\n"
WARNING = CONFIG_FILE_FAILED.encode()


class ConfigTestCase(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        # A private copy of the executable, so that what lies beside it (a
        # quellmor.json or not) is up to the test.
        cls.bindir = tempfile.mkdtemp(prefix="quellmor-e2e-bin-")
        cls.copy = os.path.join(cls.bindir, "quellmor")
        shutil.copy2(agent_binary(), cls.copy)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bindir, True)

    def setUp(self):
        super().setUp()
        self.beside = os.path.join(self.bindir, "quellmor.json")
        self.addCleanup(lambda: os.path.exists(self.beside) and os.remove(self.beside))

    def run_agent(self, args, env=None, argv0=None):
        """Runs the copy without any implicit option until it exits."""
        agent = self.start_agent(args, env=env, isolate=False, binary=self.copy, argv0=argv0)
        code = agent.run_to_exit()
        self.assertEqual(agent.stdout, b"", "nothing belongs on stdout")
        return code, agent.stderr

    def start_line(self, args, env=None):
        """Starts the copy and returns (its start entry, the plain lines
        printed before it)."""
        agent = self.start_agent(args, env=env, isolate=False, binary=self.copy)
        entry = agent.wait_message(AGENT_STARTING)
        agent.kill()
        self.assertEqual(entry.index, 0, "the start line is the first log entry")
        before = []
        for line in agent.lines():
            if line == entry.line:
                break
            before.append(line)
        return entry, before

    def required(self, url):
        return ["-control-url", url, "-node-id", "n-opt", "-node-secret", FAKE_SECRET]


class UsageAndErrors(ConfigTestCase):
    def test_help_prints_only_the_listing_and_exits_0(self):
        cases = [
            ["-h"],
            ["-help"],
            ["--help"],
            ["-help=1"],
            ["-node-id", "x", "--h"],
            ["-h", "-no-such-option"],
            ["-config", "/nonexistent/quellmor-e2e.json", "-help"],
        ]
        for args in cases:
            for argv0 in (self.copy, "agent under test"):
                with self.subTest(args=args, argv0=argv0):
                    code, err = self.run_agent(args, argv0=argv0)
                    self.assertEqual(code, 0)
                    self.assertEqual(err, usage(argv0))

    def test_command_line_errors_print_message_and_listing_and_exit_2(self):
        cases = [
            (["---x"], "bad flag syntax: ---x"),
            (["-=x"], "bad flag syntax: -=x"),
            (["--=1"], "bad flag syntax: --=1"),
            (["-no-such"], "flag provided but not defined: -no-such"),
            (["--no-such=1"], "flag provided but not defined: -no-such"),
            (["-node-id", "a", "-node-secret"], "flag needs an argument: -node-secret"),
            (["-interval", "1.5"], 'invalid value "1.5" for flag -interval: parse error'),
            (["-interval="], 'invalid value "" for flag -interval: parse error'),
            (["-timeout", "1__0"], 'invalid value "1__0" for flag -timeout: parse error'),
            (["-interval", "0x"], 'invalid value "0x" for flag -interval: parse error'),
            (["-interval", 'a"b\\c\t'], 'invalid value "a\\"b\\\\c\\t" for flag -interval: parse error'),
            (["-timeout=99999999999999999999"],
             'invalid value "99999999999999999999" for flag -timeout: value out of range'),
            (["-interval", "-9223372036854775809"],
             'invalid value "-9223372036854775809" for flag -interval: value out of range'),
            # Parsing fails before any other source is read: no file warning.
            (["-config", "/nonexistent/quellmor-e2e.json", "-bogus"], "flag provided but not defined: -bogus"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, err = self.run_agent(args)
                self.assertEqual(code, 2)
                self.assertEqual(err, message.encode() + b"\n" + usage(self.copy))

    def test_missing_required_setting_exits_1(self):
        url = "http://127.0.0.1:9"
        full_env = {"CONTROL_URL": url, "NODE_ID": "n-env", "NODE_SECRET": FAKE_SECRET}
        cases = [
            ("nothing given", [], {}),
            ("no secret", ["-control-url", url, "-node-id", "n1"], {}),
            ("explicitly empty option beats env", ["-node-id="], full_env),
            ("empty env values are not values", [], dict(full_env, NODE_SECRET="")),
            ("parsing stops at a non-option", ["-control-url", url, "-node-secret", FAKE_SECRET,
                                               "extra", "-node-id", "n1"], {}),
        ]
        for name, args, env in cases:
            with self.subTest(name):
                code, err = self.run_agent(args, env=env)
                self.assertEqual(code, 1)
                self.assertEqual(err, MISSING + usage(self.copy))

    def test_bad_file_is_discarded_whole(self):
        # The file's valid node_id must not survive the bad interval.
        path = self.write_file("bad.json", '{"node_id": "n-file", "interval": "30"}')
        code, err = self.run_agent(["-config", path, "-control-url", "http://127.0.0.1:9",
                                    "-node-secret", FAKE_SECRET])
        self.assertEqual(code, 1)
        first, _, rest = err.partition(b"\n")
        self.assertTrue(first.startswith(WARNING), first)
        self.assertGreater(len(first), len(WARNING), "the warning names the failure")
        self.assertEqual(rest, MISSING + usage(self.copy))


class Precedence(ConfigTestCase):
    def setUp(self):
        super().setUp()
        self.center = self.start_center()

    def file(self, **members):
        return self.write_file("cfg.json", json.dumps(members))

    def assertStart(self, entry, node_id, url, interval):
        self.assertEqual(entry.member_pairs, [["node_id", node_id], ["control_url", url], ["interval", interval]])

    def test_sources_in_order_of_precedence(self):
        url = self.center.url
        other = "http://127.0.0.1:9"
        cfg = self.file(control_url=other, node_id="n-file", node_secret=FAKE_SECRET, interval=45)
        cases = [
            ("file only", [], {}, "n-file", other, "45s"),
            ("env over file", [], {"NODE_ID": "n-env", "CONTROL_URL": url, "HEARTBEAT_INTERVAL": "20"},
             "n-env", url, "20s"),
            ("options over env", ["-node-id", "n-opt", "-interval", "10", "-control-url", url],
             {"NODE_ID": "n-env", "HEARTBEAT_INTERVAL": "20", "CONTROL_URL": other}, "n-opt", url, "10s"),
            ("env interval with unit is ignored", [], {"HEARTBEAT_INTERVAL": "30s"}, "n-file", other, "45s"),
            ("env interval with blank is ignored", [], {"HEARTBEAT_INTERVAL": " 20"}, "n-file", other, "45s"),
            ("env interval with plus sign", [], {"HEARTBEAT_INTERVAL": "+30"}, "n-file", other, "30s"),
            ("empty env is ignored", [], {"NODE_ID": ""}, "n-file", other, "45s"),
            ("last option wins", ["-node-id", "a", "-node-id", "b"], {}, "b", other, "45s"),
            ("double dash ends parsing", ["--", "-node-id", "x"], {}, "n-file", other, "45s"),
            ("non-option ends parsing", ["extra", "-node-id", "x"], {}, "n-file", other, "45s"),
            ("secret value may look like an option", ["-node-secret", "-x"], {}, "n-file", other, "45s"),
        ]
        for name, args, env, node_id, want_url, interval in cases:
            with self.subTest(name):
                entry, before = self.start_line(["-config", cfg] + args, env=env)
                self.assertEqual(before, [])
                self.assertStart(entry, node_id, want_url, interval)

    def test_interval_option_forms(self):
        cases = [("0x1E", "30s"), ("3_0", "30s"), ("0b101", "5s"), ("0o17", "15s"), ("017", "15s"),
                 ("+45", "45s"), ("90", "1m30s"), ("3600", "1h0m0s")]
        for value, shown in cases:
            with self.subTest(value):
                entry, _ = self.start_line(self.required(self.center.url) + ["-interval", value])
                self.assertEqual(entry.members["interval"], shown)

    def test_file_interval_below_one_keeps_default(self):
        for value in (0, -5):
            with self.subTest(value):
                cfg = self.file(interval=value)
                entry, before = self.start_line(["-config", cfg] + self.required(self.center.url))
                self.assertEqual(before, [])
                self.assertEqual(entry.members["interval"], "30s")

    def test_invalid_interval_falls_back_to_30s_with_a_warning(self):
        cases = [
            (["-interval", "0"], {}),
            (["-interval", "-3"], {}),
            ([], {"HEARTBEAT_INTERVAL": "0"}),
            ([], {"HEARTBEAT_INTERVAL": "-7"}),
            (["-interval", "9223372036854775807"], {}),  # too large in nanoseconds
        ]
        for args, env in cases:
            with self.subTest(args=args, env=env):
                agent = self.start_agent(self.required(self.center.url) + args, env=env, isolate=False,
                                         binary=self.copy)
                entry = agent.wait_message(AGENT_STARTING)
                agent.kill()
                self.assertEqual(entry.members["interval"], "30s")
                self.assertIn(INVALID_INTERVAL.encode() + b"\n", agent.stderr)

    def test_file_quirks_that_are_accepted(self):
        url = self.center.url
        cases = [
            ("keys in any case, last wins", '{"Control_Url": "%s", "node_id": "a", "NODE_ID": "b"}', "b"),
            ("null leaves the earlier value", '{"control_url": "%s", "node_id": "a", "Node_Id": null}', "a"),
            ("unknown keys and trailing text", '{"control_url": "%s", "node_id": "a", "colour": [1, {}]} trailing', "a"),
            ("leading white space", ' \n\t{"control_url": "%s", "node_id": "a"}', "a"),
        ]
        for name, text, node_id in cases:
            with self.subTest(name):
                cfg = self.write_file("quirk.json", text % url)
                entry, before = self.start_line(["-config", cfg, "-node-secret", FAKE_SECRET])
                self.assertEqual(before, [])
                self.assertStart(entry, node_id, url, "30s")

    def test_bad_files_warn_and_start_without_them(self):
        cases = [
            ("wrong kind", b'{"interval": 45, "node_id": 5}'),
            ("fraction", b'{"interval": 45, "timeout": 1.5}'),
            ("exponent", b'{"interval": 45, "timeout": 1e3}'),
            ("out of range", b'{"interval": 45, "timeout": 99999999999999999999}'),
            ("top-level array", b'[{"interval": 45}]'),
            ("malformed", b'{"interval": 45,'),
            ("byte-order mark", b'\xef\xbb\xbf{"interval": 45}'),
            ("empty", b""),
            ("white space only", b" \n\t "),
        ]
        for name, content in cases:
            with self.subTest(name):
                cfg = self.write_file("bad.json", content)
                entry, before = self.start_line(["-config", cfg] + self.required(self.center.url))
                self.assertEqual(len(before), 1, before)
                self.assertTrue(before[0].encode().startswith(WARNING), before)
                self.assertEqual(entry.members["interval"], "30s")

    def test_files_that_are_not_regular_or_too_long_are_refused_at_once(self):
        """None of these may hang the start or exhaust memory: each is the
        usual warning, and the agent starts without the file."""
        fifo = os.path.join(self.tmp, "fifo.json")
        os.mkfifo(fifo)
        # A writer that stays open: reading the FIFO would wait for ever.
        writer = os.open(fifo, os.O_RDWR)
        self.addCleanup(os.close, writer)
        endless = self.write_file("endless.json", b"{" + b" " * (1 << 20) + b"}")
        cases = [
            ("FIFO with a writer", fifo, "not a regular file"),
            ("device without end", "/dev/zero", "not a regular file"),
            ("directory", self.tmp, "not a regular file"),
            ("first value longer than 1 MiB", endless, "no complete JSON value in its first 1048576 bytes"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                entry, before = self.start_line(["-config", path] + self.required(self.center.url))
                step = "read" if "JSON" in reason else "open"
                self.assertEqual(before, [f"{CONFIG_FILE_FAILED}{step} {path}: {reason}"])
                self.assertEqual(entry.members["node_id"], "n-opt")

    def test_only_the_first_value_of_a_huge_file_is_read(self):
        cfg = self.write_file("sparse.json", '{"control_url": "%s", "node_id": "n-sparse"}' % self.center.url)
        # Far more than a node's memory, and no disk space taken.
        os.truncate(cfg, 1 << 40)
        entry, before = self.start_line(["-config", cfg, "-node-secret", FAKE_SECRET])
        self.assertEqual(before, [])
        self.assertEqual(entry.members["node_id"], "n-sparse")

    def test_missing_explicit_file_warns(self):
        entry, before = self.start_line(["-config", os.path.join(self.tmp, "absent.json")]
                                        + self.required(self.center.url))
        self.assertEqual(len(before), 1, before)
        self.assertTrue(before[0].encode().startswith(WARNING))
        self.assertEqual(entry.members["node_id"], "n-opt")

    def test_file_beside_the_executable(self):
        with open(self.beside, "w") as f:
            json.dump({"control_url": self.center.url, "node_id": "n-beside", "node_secret": FAKE_SECRET}, f)
        with open(os.path.join(self.tmp, "rel.json"), "w") as f:
            json.dump({"node_id": "n-relative"}, f)
        cases = [
            ("no config option", [], "n-beside"),
            ("empty config option", ["-config="], "n-beside"),
            ("relative config path from the working directory", ["-config", "rel.json"], "n-relative"),
        ]
        for name, args, node_id in cases:
            with self.subTest(name):
                args = args + (["-control-url", self.center.url, "-node-secret", FAKE_SECRET] if "rel.json" in args else [])
                entry, before = self.start_line(args)
                self.assertEqual(before, [])
                self.assertEqual(entry.members["node_id"], node_id)


if __name__ == "__main__":
    unittest.main()
