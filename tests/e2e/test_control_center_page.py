"""The control center's page in a real browser: headless Chromium, driven
through chromedriver's WebDriver HTTP interface with the standard library
only, against the built agent.

Chromium and chromedriver come from scripts/install-deps.sh browser; where
they are missing the tests are skipped (exit status 77 under CTest).
QUELLMOR_PAGE_SCREENSHOT=<file.png> saves a screenshot of the page with a
node that has sent heartbeats (docs/control-center.png is made so)."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import (
    FAKE_PROXY_PASS,
    FAKE_SECRET,
    HEARTBEAT_PATH,
    SOURCE_DIR,
    WAIT,
    AgentTestCase,
    closed_port,
)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
from waiting import wait_until  # noqa: E402
from log_messages import CONFIG_UPDATE_COMMAND, PROXY_PASS_UPDATE_COMMAND, RECEIVED_COMMAND  # noqa: E402

CHROMIUM = os.environ.get("QUELLMOR_CHROMIUM", "chromium")
CHROMEDRIVER = os.environ.get("QUELLMOR_CHROMEDRIVER", "chromedriver")
# Headless, and nothing that reaches for the network on its own: a closed
# network refuses those connections, and the page must need none.
CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--window-size=1280,900",
]
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
# The page fetches its cards every 2 s; a few of those are allowed.
PAGE_WAIT = 15.0


class Browser:
    """One chromedriver and one Chromium session on loopback."""

    def __init__(self, directory: str):
        chromium, driver = shutil.which(CHROMIUM), shutil.which(CHROMEDRIVER)
        if not chromium or not driver:
            raise unittest.SkipTest("chromium and chromedriver are not installed "
                                    "(scripts/install-deps.sh browser installs them)")
        self.port = closed_port()
        self._log = open(os.path.join(directory, "chromedriver.log"), "wb")
        self._driver = subprocess.Popen(
            [driver, f"--port={self.port}"], stdin=subprocess.DEVNULL, stdout=self._log,
            stderr=subprocess.STDOUT, env=dict(os.environ, HOME=directory))
        self.session = None
        try:
            wait_until(self._ready, WAIT, "chromedriver to answer")
            profile = os.path.join(directory, "chromium-profile")
            os.mkdir(profile)
            options = {"binary": chromium, "args": CHROMIUM_ARGS + [f"--user-data-dir={profile}"]}
            answer = self._call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "browserName": "chrome", "goog:chromeOptions": options}}})
            self.session = answer["sessionId"]
        except BaseException:
            self.close()
            raise

    def _ready(self) -> bool:
        try:
            return bool(self._call("GET", "/status").get("ready"))
        except (OSError, ValueError):
            return False

    def _call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read())["value"]
        except urllib.error.HTTPError as err:
            detail = json.loads(err.read() or b"{}").get("value", {})
            raise AssertionError(f"WebDriver {method} {path}: {detail.get('error')}: "
                                 f"{str(detail.get('message', ''))[:400]}") from None

    def _session_call(self, method: str, path: str, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def open(self, url: str) -> None:
        self._session_call("POST", "/url", {"url": url})

    def run(self, script: str, *args):
        """Runs `script` as a function body in the page; returns its value."""
        return self._session_call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def _on_element(self, css: str, action: str, body: dict) -> None:
        """Finds the element and acts on it. The page may replace its cards
        between the two calls (it refreshes them unless a form is in use), so
        an element gone stale is looked up once more."""
        for attempt in (1, 2):
            found = self._session_call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]
            try:
                self._session_call("POST", f"/element/{found}/{action}", body)
                return
            except AssertionError as err:
                if attempt == 2 or "stale element" not in str(err):
                    raise

    def click(self, css: str) -> None:
        self._on_element(css, "click", {})

    def type(self, css: str, text: str) -> None:
        self._on_element(css, "value", {"text": text})

    def resize(self, width: int, height: int) -> None:
        self._session_call("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path: str) -> None:
        with open(path, "wb") as f:
            f.write(base64.b64decode(self._session_call("GET", "/screenshot")))

    def close(self) -> None:
        if self.session is not None:
            try:
                self._session_call("DELETE", "")
            except (OSError, AssertionError):
                pass
            self.session = None
        self._driver.terminate()
        try:
            self._driver.wait(10)
        except subprocess.TimeoutExpired:
            self._driver.kill()
            self._driver.wait(5)
        self._log.close()


CARD = 'section.node[data-node="e2e-node"]'
# Dots drawn per chart series, read from the page as the browser holds it.
COUNT_DOTS = """
const card = document.querySelector(arguments[0]);
if (!card) return null;
const counts = {};
for (const group of card.querySelectorAll("svg.chart g.series")) {
  const chart = group.closest("svg").dataset.metric;
  counts[chart + "/" + group.dataset.series] = group.querySelectorAll("circle").length;
}
return counts;
"""
SERIES = ("cpu_usage/cpu", "mem_usage/mem", "connections/conn", "latency_ms/lat")
RATES = ("traffic/in", "traffic/out")
HUMAN_BYTES = re.compile(r"^\d+(\.\d)? (B|KiB|MiB|GiB|TiB)$")


class ControlCenterPage(AgentTestCase):
    expected_seconds = 40

    def setUp(self):
        super().setUp()
        self.browser = Browser(self.tmp)
        self.addCleanup(self.browser.close)
        self.center = self.start_center()
        self.agent = self.start_agent(self.node_args(self.center.url, interval=1, province="Beijing",
                                                     city="Beijing", public_ip="127.0.0.1"))

    def dots(self) -> dict:
        return self.browser.run(COUNT_DOTS, CARD) or {}

    def test_chart_has_a_dot_per_heartbeat(self):
        self.center.wait_requests(2, HEARTBEAT_PATH, timeout=WAIT)
        self.browser.open(self.center.url + "/")
        first = self.dots().get("cpu_usage/cpu", 0)
        self.assertGreaterEqual(first, 2, self.dots())
        # A marker that a navigation would drop: the page must update in place.
        self.browser.run("window.stayed = true;")
        wait_until(lambda: self.dots().get("cpu_usage/cpu", 0) > first, PAGE_WAIT,
                   "the page to show a later heartbeat by itself")
        self.assertIs(self.browser.run("return window.stayed === true;"), True)
        if os.environ.get("QUELLMOR_PAGE_SCREENSHOT"):
            self.center.wait_requests(12, HEARTBEAT_PATH, timeout=30)
            self.browser.open(self.center.url + "/")
            self.browser.resize(1280, 560)
            self.browser.screenshot(os.environ["QUELLMOR_PAGE_SCREENSHOT"])

        self.agent.kill()
        received = lambda: len(self.center.requests(HEARTBEAT_PATH))  # noqa: E731
        wait_until(lambda: self.dots().get("cpu_usage/cpu") == received(), PAGE_WAIT,
                   "one dot per heartbeat received")
        dots = self.dots()
        # Every heartbeat is a dot; a rate needs the heartbeat before it.
        expected = {**{name: received() for name in SERIES}, **{name: received() - 1 for name in RATES}}
        self.assertEqual(dots, expected)
        self.assertEqual(self.browser.run(f"return document.querySelector('{CARD}').dataset.heartbeats;"),
                         str(received()))

        cells = self.browser.run(
            "return Object.fromEntries([...document.querySelectorAll(arguments[0] + ' td[data-field]')]"
            ".map(td => [td.dataset.field, td.firstChild.textContent.trim()]));", CARD)
        last = self.center.requests(HEARTBEAT_PATH)[-1].json()["metrics"]
        self.assertEqual(cells["latency"], f"{last['latency_ms']} ms")
        for field in ("bytes in", "bytes out"):
            self.assertRegex(cells[field], HUMAN_BYTES)
        source = self.browser.run("return document.documentElement.outerHTML;")
        for secret in (FAKE_SECRET, FAKE_PROXY_PASS):
            self.assertNotIn(secret, source)

    def test_command_queued_through_the_form_reaches_the_agent(self):
        cases = (
            # (what the operator does, the command's type, what the agent logs)
            ("choose", "UPDATE_CONFIG", CONFIG_UPDATE_COMMAND),
            ("type", "UPDATE_PROXY_PASS", PROXY_PASS_UPDATE_COMMAND),
        )
        self.center.wait_requests(1, HEARTBEAT_PATH, timeout=WAIT)
        for how, command, logged in cases:
            with self.subTest(how=how, command=command):
                self.browser.open(self.center.url + "/")
                if how == "choose":
                    self.browser.click(f'{CARD} select[name="type"] option[value="{command}"]')
                else:
                    self.browser.type(f'{CARD} input[name="custom_type"]', command)
                    self.browser.type(f'{CARD} input[name="data"]', '{"from":"page"}')
                self.browser.click(f"{CARD} button[type=submit]")
                self.agent.wait_for(lambda e: e.message == RECEIVED_COMMAND and e.members.get("type") == command,
                                    timeout=WAIT, what=f"the agent to receive {command}")
                self.agent.wait_message(logged)
                sent = self.center.requests("/nodes/e2e-node/commands")[-1]
                form = urllib.parse.parse_qs(sent.body.decode())
                self.assertIn(command, form.get("type", []) + form.get("custom_type", []), form)
                if how == "type":
                    self.assertEqual(form.get("data"), ['{"from":"page"}'])
        # A typed type replaces the one chosen in the list (RESTART by default).
        received = [e.members.get("type") for e in self.agent.find(RECEIVED_COMMAND)]
        self.assertEqual(received, [command for _, command, _ in cases])


if __name__ == "__main__":
    unittest.main()
