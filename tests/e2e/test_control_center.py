"""The local control center: its demo service on its own, and the program as
scripts/run.sh starts it, with the agent talking to it."""

import gzip
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import unittest
import urllib.parse
import urllib.request

from harness import (
    FAKE_PROXY_PASS,
    FAKE_SECRET,
    HEARTBEAT_PATH,
    REGISTER_PATH,
    SOURCE_DIR,
    AgentTestCase,
    ControlCenter,
    Response,
    closed_port,
)
from log_messages import CONFIG_UPDATE_COMMAND, REGISTERED
from waiting import wait_until


def post(url, body, content_type="application/json"):
    """POST without following redirects; returns (status, body, headers)."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=5)
    try:
        connection.request("POST", parts.path, body=body, headers={"Content-Type": content_type})
        answer = connection.getresponse()
        return answer.status, answer.read(), dict(answer.getheaders())
    finally:
        connection.close()


def get(url):
    with urllib.request.urlopen(url, timeout=5) as answer:
        return answer.read().decode()


def register_body(node_id, secret=FAKE_SECRET):
    return json.dumps({"city": "c", "node_id": node_id, "node_secret": secret, "proxy_pass": FAKE_PROXY_PASS,
                       "proxy_user": "u"}).encode()


def heartbeat_body(node_id, secret=FAKE_SECRET):
    return json.dumps({"node_id": node_id, "node_secret": secret, "metrics": {
        "cpu_usage": 7, "mem_usage": 8, "connections": 9, "bytes_in": 10, "bytes_out": 11, "latency_ms": 12}}).encode()


class DemoService(unittest.TestCase):
    def setUp(self):
        self.out = _Lines()
        self.center = ControlCenter(out=self.out).start()
        self.addCleanup(self.center.stop)

    def commands_of(self, answer):
        return json.loads(answer)["result"]["commands"]

    def test_commands_are_delivered_once_in_order(self):
        url = self.center.url
        self.assertEqual(post(url + REGISTER_PATH, register_body("n1"))[0], 200)
        self.assertEqual(post(url + "/nodes/n1/commands", b'{"type":"RESTART","data":{"a":[1]}}')[0], 202)
        status, _, headers = post(url + "/nodes/n1/commands", b"type=UPDATE_CONFIG&custom_type=&data=",
                                  "application/x-www-form-urlencoded")
        self.assertEqual((status, headers.get("Location")), (303, "/"))
        self.assertEqual(post(url + "/nodes/n2/commands", b'{"type":"UPDATE_PROXY_PASS"}')[0], 202)
        status, answer, _ = post(url + HEARTBEAT_PATH, heartbeat_body("n1"))
        self.assertEqual(status, 200)
        self.assertEqual(self.commands_of(answer), [{"type": "RESTART", "data": {"a": [1]}}, {"type": "UPDATE_CONFIG"}])
        self.assertEqual(json.loads(answer)["success"], True)
        _, answer, _ = post(url + HEARTBEAT_PATH, heartbeat_body("n1"))
        self.assertEqual(self.commands_of(answer), [])
        for bad in (b'{"data":1}', b'[]', b'{"type":""}', b"not json"):
            self.assertEqual(post(url + "/nodes/n1/commands", bad)[0], 400, bad)

    def test_wrong_secret_gets_no_commands(self):
        url = self.center.url
        post(url + REGISTER_PATH, register_body("n1"))
        post(url + "/nodes/n1/commands", b'{"type":"RESTART"}')
        status, answer, _ = post(url + HEARTBEAT_PATH, heartbeat_body("n1", secret="e2e-FAKE-wrong"))
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(answer)["success"], False)
        _, answer, _ = post(url + HEARTBEAT_PATH, heartbeat_body("n1"))
        self.assertEqual(self.commands_of(answer), [{"type": "RESTART"}])
        # A node that never registered is accepted.
        self.assertEqual(post(url + HEARTBEAT_PATH, heartbeat_body("n9", secret="any"))[0], 200)

    def test_secrets_are_never_shown(self):
        url = self.center.url
        post(url + REGISTER_PATH, register_body("n<1>"))
        post(url + HEARTBEAT_PATH, heartbeat_body("n<1>"))
        page = get(url + "/")
        listing = get(url + "/api/nodes")
        self.assertIn("n&lt;1&gt;", page)
        self.assertNotIn("n<1>", page)
        self.assertIn("12 ms", page)
        self.assertEqual(json.loads(listing)["n<1>"]["heartbeat"]["metrics"]["latency_ms"], 12)
        printed = "\n".join(self.out.lines)
        self.assertIn("cpu_usage=7", printed)
        for shown in (page, listing, printed):
            self.assertNotIn(FAKE_SECRET, shown)
            self.assertNotIn(FAKE_PROXY_PASS, shown)


class Scripting(unittest.TestCase):
    def setUp(self):
        self.center = ControlCenter().start()
        self.addCleanup(self.center.stop)

    def raw_exchange(self, request, read_until_close=True):
        with socket.create_connection(("127.0.0.1", self.center.port), timeout=5) as sock:
            sock.sendall(request)
            data = b""
            while read_until_close:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def test_scripts_then_default_and_raw_recording(self):
        self.center.script("/x", Response(status=201, body=b"one"), Response(status=500, body=b"two", gzip=True))
        self.center.set_default("/x", Response(status=204))
        request = b"POST /x?q=1 HTTP/1.1\r\nhost: h\r\nX-B: 2\r\nX-A: 1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"
        first = self.raw_exchange(request)
        second = self.raw_exchange(request)
        third = self.raw_exchange(request)
        self.assertTrue(first.startswith(b"HTTP/1.1 201 "), first)
        self.assertTrue(first.endswith(b"\r\n\r\none"), first)
        self.assertIn(b"Content-Encoding: gzip", second)
        self.assertEqual(gzip.decompress(second.split(b"\r\n\r\n", 1)[1]), b"two")
        self.assertTrue(third.startswith(b"HTTP/1.1 204 "), third)
        recorded = self.center.requests("/x")
        self.assertEqual(len(recorded), 3)
        self.assertEqual(recorded[0].request_line, "POST /x?q=1 HTTP/1.1")
        self.assertEqual(recorded[0].headers, [("host", "h"), ("X-B", "2"), ("X-A", "1"),
                                               ("Content-Length", "3"), ("Connection", "close")])
        self.assertEqual(recorded[0].body, b"abc")
        self.assertEqual(len({r.connection for r in recorded}), 3)

    def test_close_mid_body_and_silence(self):
        self.center.script("/cut", Response(body=b"0123456789", close_mid_body=True))
        self.center.script("/quiet", Response(silent=True))
        cut = self.raw_exchange(b"GET /cut HTTP/1.1\r\nHost: h\r\n\r\n")
        self.assertIn(b"Content-Length: 10\r\n", cut)
        self.assertTrue(cut.endswith(b"\r\n\r\n01234"), cut)
        with socket.create_connection(("127.0.0.1", self.center.port), timeout=5) as sock:
            sock.sendall(b"GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n")
            self.center.wait_requests(1, "/quiet")
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                sock.recv(1)


class Program(AgentTestCase):
    def test_run_as_a_program_with_the_agent(self):
        port = closed_port()
        tool = os.path.join(SOURCE_DIR, "tools", "control_center.py")
        center = subprocess.Popen([sys.executable, tool, "--listen", f"127.0.0.1:{port}"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(center.stdout.close)
        self.addCleanup(center.wait, 5)
        self.addCleanup(center.kill)
        printed = _Lines()
        reader = threading.Thread(target=lambda: [printed.write(l.decode()) for l in iter(center.stdout.readline, b"")],
                                  daemon=True)
        reader.start()
        printed.wait(lambda line: "listening on" in line)
        url = f"http://127.0.0.1:{port}"
        agent = self.start_agent(self.node_args(url, interval=1))
        agent.wait_message(REGISTERED)
        printed.wait(lambda line: "heartbeat node=e2e-node" in line)
        self.assertEqual(post(url + "/nodes/e2e-node/commands", b'{"type":"UPDATE_CONFIG"}')[0], 202)
        agent.wait_message(CONFIG_UPDATE_COMMAND)
        self.assertIn("e2e-node", get(url + "/"))
        center.kill()
        reader.join(5)
        text = "\n".join(printed.lines)
        self.assertIn("register node=e2e-node", text)
        self.assertIn("commands=UPDATE_CONFIG", text)
        self.assertNotIn(FAKE_SECRET, text)
        self.assertNotIn(FAKE_PROXY_PASS, text)


class _Lines:
    """A text sink that keeps its lines and lets a test wait for one."""

    def __init__(self):
        self.lines = []
        self._lock = threading.Lock()

    def write(self, text):
        with self._lock:
            self.lines += [line for line in text.splitlines() if line]

    def flush(self):
        pass

    def snapshot(self):
        with self._lock:
            return list(self.lines)

    def wait(self, predicate, timeout=10.0):
        wait_until(lambda: any(predicate(line) for line in self.snapshot()), timeout, "a matching line",
                   context=lambda: "\n".join(self.snapshot()))

if __name__ == "__main__":
    unittest.main()
