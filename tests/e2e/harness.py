"""Runs the built agent as a child process and reads its diagnostic log.

Every agent runs in a fresh temporary working directory with a clean
environment (no proxy variables, TZ fixed, HOME temporary), in a process
group of its own so that a copy started by a restart is killed with it.
Every wait is bounded.
"""

from __future__ import annotations

import datetime
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Callable, Optional

SOURCE_DIR = os.environ.get("QUELLMOR_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..")
)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from control_center import (  # noqa: E402
    HEARTBEAT_PATH,
    REGISTER_PATH,
    ControlCenter,
    RecordedRequest,
    Response,
)
from waiting import wait_until  # noqa: E402

# Obviously fake secrets: they must never show up on the agent's stderr, and a
# failure message that echoes stderr can then show nothing real.
FAKE_SECRET = "e2e-FAKE-node-secret-7f3a"
FAKE_PROXY_PASS = "e2e-FAKE-proxy-pass-91c4"

# A cross-built agent runs under a user-mode emulator (qemu-user), given as
# the command that prefixes the program (CMake's CMAKE_CROSSCOMPILING_EMULATOR).
EMULATOR = shlex.split(os.environ.get("QUELLMOR_EMULATOR", ""))
EMULATOR_NAME = os.path.basename(EMULATOR[0]) if EMULATOR else ""
if EMULATOR:
    print(
        f"the agent runs under {' '.join(EMULATOR)}: qemu-user refuses netlink sock_diag "
        "(Protocol not supported), so its connection counts come from the /proc/net/tcp fallback",
        file=sys.stderr,
    )

# The identity the agent under test was built with (scripts/build-identity.sh),
# which its User-Agent must name.
BUILD_IDENTITY = os.environ.get("QUELLMOR_BUILD_IDENTITY", "")
# The libraries that speak HTTP for it: libcurl and its TLS library, or
# Windows' own.
TRANSPORT_IDENTIFICATION = r"(libcurl/[0-9][^ ]* [A-Za-z]+/[0-9][^ ]*|WinHTTP)"

# What the test run wants its reader to know about the binary under test.
if os.environ.get("QUELLMOR_E2E_NOTE"):
    print(f"note: {os.environ['QUELLMOR_E2E_NOTE']}", file=sys.stderr)

WAIT = 10.0
# How long an exited agent's last lines may take to come out of the pipe.
EXIT_CATCH_UP = 2.0

_TIMESTAMP = r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4})"
_ENTRY_HEAD = re.compile(r"^(" + _TIMESTAMP + r")\t(DEBUG|INFO|WARN|ERROR)\t")

USAGE_BODY = (
    "  -city string\n"
    "    \tnode city\n"
    "  -config string\n"
    "    \tpath to JSON configuration file\n"
    "  -control-url string\n"
    "    \tcontrol center API base URL\n"
    "  -frp-server-id string\n"
    '    \tFRP server ID (default "frps-bj-01")\n'
    "  -interval int\n"
    "    \theartbeat interval in seconds\n"
    "  -node-id string\n"
    "    \tunique node ID\n"
    "  -node-secret string\n"
    "    \tnode authentication secret\n"
    "  -province string\n"
    "    \tnode province\n"
    "  -proxy-pass string\n"
    "    \tGOST proxy password\n"
    "  -proxy-user string\n"
    "    \tGOST proxy user\n"
    "  -public-ip string\n"
    '    \tnode public ip (default "1.2.3.4")\n'
    "  -timeout int\n"
    "    \tHTTP request timeout in seconds\n"
)


def usage(argv0: str) -> bytes:
    return f"Usage of {argv0}:\n".encode() + USAGE_BODY.encode()


def agent_binary() -> str:
    path = os.environ.get("QUELLMOR_BIN")
    if not path:
        raise unittest.SkipTest("QUELLMOR_BIN is not set: point it at the built agent")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"QUELLMOR_BIN={path} is not an executable file")
    return path


def closed_port() -> int:
    """A loopback port on which nothing listens (bound, then released)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class LogEntry:
    """One parsed log entry: the head line and, for warn and error, the stack
    frames (qualified name, source location) that follow it."""

    def __init__(self, index: int, line: str):
        self.index = index
        self.line = line
        parts = line.split("\t")
        self.timestamp = parts[0]
        self.level = parts[1]
        self.site = parts[2] if len(parts) > 3 else ""
        self.message = parts[3] if len(parts) > 3 else parts[2]
        self.members_text = parts[4] if len(parts) > 4 else None
        self.extra_tabs = len(parts) > 5
        self.frames: list = []
        self.frame_lines: list = []

    @property
    def member_pairs(self) -> list:
        if self.members_text is None:
            return []
        return [[k, v] for k, v in json.loads(self.members_text, object_pairs_hook=list)]

    @property
    def members(self) -> dict:
        return dict(self.member_pairs)

    def time(self) -> datetime.datetime:
        text = self.timestamp.replace("Z", "+0000")
        return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f%z")

    def __repr__(self) -> str:
        return f"LogEntry({self.line!r})"


def parse_entries(lines: list) -> list:
    """Log entries from stderr lines (decoded, line ends removed). Lines that
    are not part of an entry (plain messages) are skipped."""
    entries = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not _ENTRY_HEAD.match(line):
            i += 1
            continue
        entry = LogEntry(len(entries), line)
        entries.append(entry)
        i += 1
        if entry.level in ("WARN", "ERROR"):
            while (
                i + 1 < len(lines)
                and not _ENTRY_HEAD.match(lines[i])
                and not lines[i].startswith("\t")
                and lines[i + 1].startswith("\t")
            ):
                entry.frames.append((lines[i], lines[i + 1][1:]))
                entry.frame_lines += [lines[i], lines[i + 1]]
                i += 2
    return entries


def _stop_signals_ignored() -> bool:
    return any(signal.getsignal(sig) == signal.SIG_IGN for sig in (signal.SIGINT, signal.SIGTERM))


def _default_signals():
    # The agent must see SIGINT and SIGTERM with their default disposition even
    # when the test runner was started with them ignored (a background job).
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


class NotifySocket:
    """A datagram socket where a service manager's notification socket would
    be (NOTIFY_SOCKET): the agent reports READY=1 there once it is past
    registration and subscribed to the stop signals."""

    def __init__(self, path: str):
        self.path = path
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(path)
        self._sock.setblocking(False)
        self._messages: list = []

    def messages(self) -> list:
        while True:
            try:
                self._messages.append(self._sock.recv(4096).decode(errors="replace"))
            except BlockingIOError:
                return list(self._messages)

    def ready(self) -> bool:
        return any(message.split("\n")[0] == "READY=1" for message in self.messages())

    def close(self) -> None:
        self._sock.close()


class Agent:
    """The agent as a child process. Stderr is read line by line on a thread;
    the lines of a copy started by a restart arrive on the same pipe."""

    def __init__(self, args, env: dict, cwd: str, binary: str, argv0=None):
        self.args = list(args)
        self.binary = binary
        self.argv0 = argv0 if argv0 is not None else binary
        self.cwd = cwd
        self.env = env
        self._lines: list = []
        self._raw = bytearray()
        self._lock = threading.Lock()
        self._eof = False
        self.proc: Optional[subprocess.Popen] = None
        self._stdout_path = os.path.join(cwd, f"stdout-{id(self)}.txt")
        self.notify: Optional[NotifySocket] = None

    def start(self) -> "Agent":
        stdout = open(self._stdout_path, "wb")
        try:
            command, executable = [self.argv0] + self.args, self.binary
            if EMULATOR:
                # qemu-user's -0 hands the program the argv[0] given here.
                command = EMULATOR + ["-0", self.argv0, self.binary] + self.args
                executable = EMULATOR[0]
            self.proc = subprocess.Popen(
                command,
                executable=executable,
                env=self.env,
                cwd=self.cwd,
                stdin=subprocess.DEVNULL,
                stdout=stdout,
                stderr=subprocess.PIPE,
                start_new_session=True,
                preexec_fn=_default_signals if _stop_signals_ignored() else None,
            )
        finally:
            stdout.close()
        self.started = time.monotonic()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self) -> None:
        stream = self.proc.stderr
        while True:
            line = stream.readline()
            if not line:
                break
            with self._lock:
                self._raw += line
                self._lines.append(line.rstrip(b"\n").decode("utf-8", "surrogateescape"))
        with self._lock:
            self._eof = True

    # ----- reading the log -----

    @property
    def stderr(self) -> bytes:
        with self._lock:
            return bytes(self._raw)

    @property
    def stdout(self) -> bytes:
        with open(self._stdout_path, "rb") as f:
            return f.read()

    def lines(self) -> list:
        with self._lock:
            return list(self._lines)

    def stderr_ended(self) -> bool:
        """Whether every holder of the stderr pipe has closed it: no more
        lines will come."""
        with self._lock:
            return self._eof

    def entries(self) -> list:
        return parse_entries(self.lines())

    def messages(self) -> list:
        return [e.message for e in self.entries()]

    def find(self, message: str) -> list:
        return [e for e in self.entries() if e.message == message]

    def _wait(self, probe: Callable, timeout: float, what: str):
        """Waits until probe(lines) returns something other than None; gives
        up at once when stderr has ended without it."""

        def found():
            # Boxed, so that a found empty line or zero still counts.
            value = probe(self.lines())
            return None if value is None else (value,)

        return wait_until(found, timeout, what, ended=lambda: self.stderr_ended() and "stderr ended",
                          context=lambda: "stderr so far:\n" + self._tail())[0]

    def wait_for(self, predicate: Callable, timeout: float = WAIT, what: str = "matching log entry"):
        """Waits for the first entry that satisfies `predicate`; returns it."""
        return self._wait(
            lambda lines: next((e for e in parse_entries(lines) if predicate(e)), None), timeout, what
        )

    def wait_message(self, message: str, count: int = 1, timeout: float = WAIT) -> LogEntry:
        """Waits for the `count`-th entry with `message`; returns it."""

        def probe(lines):
            found = [e for e in parse_entries(lines) if e.message == message]
            return found[count - 1] if len(found) >= count else None

        return self._wait(probe, timeout, f"{count}x {message!r}")

    def wait_line(self, predicate: Callable, timeout: float = WAIT, what: str = "matching line") -> str:
        return self._wait(lambda lines: next((l for l in lines if predicate(l)), None), timeout, what)

    def wait_eof(self, timeout: float = WAIT) -> None:
        """Waits until every holder of the stderr pipe has closed it."""
        wait_until(self.stderr_ended, timeout, "the end of stderr", context=self._tail)

    def _tail(self, count: int = 60) -> str:
        return "\n".join(self.lines()[-count:])

    # ----- process control -----

    def signal(self, sig: int) -> None:
        self.proc.send_signal(sig)

    def caught_signals(self) -> set:
        """The signals the process has handlers for (SigCgt in /proc/PID/status);
        none once it is gone."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                mask = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
        except FileNotFoundError:
            return set()
        return {sig for sig in range(1, 65) if mask >> (sig - 1) & 1}

    def wait_signals_caught(self, *signals: int, timeout: float = WAIT) -> None:
        """Waits until the process handles all of `signals`: for the agent, the
        sign that its subscription to the stop signals is in force."""
        if EMULATOR:
            # qemu-user catches every signal itself from its start, so its
            # SigCgt says nothing of the agent's subscription. READY=1 on the
            # notification socket follows the subscription.
            if self.notify is None:
                raise AssertionError("no notification socket to learn of the subscription from")
            wait_until(self.notify.ready, timeout, "READY=1 on the notification socket",
                       ended=lambda: self.proc.poll() is not None and "the agent ended",
                       context=lambda: "stderr so far:\n" + self._tail())
            return
        wait_until(lambda: set(signals) <= self.caught_signals(), timeout, f"signals {signals} caught",
                   interval=0.01, ended=lambda: self.proc.poll() is not None and "the agent ended",
                   context=lambda: "stderr so far:\n" + self._tail())

    def wait_exit(self, timeout: float = WAIT) -> int:
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"agent still running after {timeout}s; stderr:\n{self._tail()}") from None
        self._catch_up(EXIT_CATCH_UP)
        return code

    def _catch_up(self, grace: float) -> None:
        """On a busy machine the reader thread may still be a few lines behind
        the exit. Waits up to `grace` for it to reach the end of the pipe,
        which a process the agent started may keep open; that is no error."""
        try:
            wait_until(self.stderr_ended, grace, "the end of stderr")
        except AssertionError:
            pass

    def run_to_exit(self, timeout: float = WAIT) -> int:
        """For runs that end by themselves: waits for the exit and the pipe."""
        code = self.wait_exit(timeout)
        self.wait_eof(timeout)
        return code

    def kill(self) -> None:
        """Kills the agent's whole process group (a restarted copy included).
        The group is only signalled while a member of it is known to live, so a
        recycled process id is never hit."""
        if self.proc is None:
            return
        if self.proc.poll() is None or self.group_members():
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self._reader.join(5)
        try:
            self.proc.stderr.close()
        except OSError:
            pass

    def group_members(self) -> list:
        """Pids in the agent's process group other than the agent itself."""
        members = []
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) == self.proc.pid:
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat.rsplit(")", 1)[1].split()
            if int(fields[2]) == self.proc.pid and fields[0] != "Z":
                members.append(int(name))
        return members


def expected_failure_under_emulation(reason: str):
    """Marks a test that the emulator, not the agent, makes fail: under an
    emulator it runs as an expected failure, its reason on stderr, and a pass
    there is reported as an unexpected success."""

    def mark(test):
        if not EMULATOR:
            return test

        def run(self, *args, **kwargs):
            print(f"\n{self.id()}: expected to fail under {EMULATOR_NAME}: {reason}", file=sys.stderr)
            return test(self, *args, **kwargs)

        run.__name__ = test.__name__
        run.__doc__ = test.__doc__
        return unittest.expectedFailure(run)

    return mark


def skip_under_emulation(reason: str):
    """Skips, visibly and with its reason, a test whose set-up the emulator
    cannot take part in (a wrapper process in front of the agent, or the
    host's view of the agent's own process)."""
    return unittest.skipIf(bool(EMULATOR), f"not under {EMULATOR_NAME}: {reason}")


def clean_env(home: str, extra: Optional[dict] = None) -> dict:
    env = {
        "PATH": "/usr/local/bin:/usr/bin:/bin",
        "HOME": home,
        "TZ": "UTC",
        "LANG": "C.UTF-8",
    }
    # A ThreadSanitizer build takes its options (suppressions, stop at the
    # first report) from the environment the tests were given.
    if "TSAN_OPTIONS" in os.environ:
        env["TSAN_OPTIONS"] = os.environ["TSAN_OPTIONS"]
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


class AgentTestCase(unittest.TestCase):
    """Gives every test a temporary directory, and starts control centers and
    agents that are torn down after the test. Each agent's stderr is checked
    for the fake secrets when it is torn down."""

    def setUp(self):
        self.binary = agent_binary()
        self.tmp = tempfile.mkdtemp(prefix="quellmor-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        # An explicit, empty configuration file keeps a quellmor.json that may
        # lie beside the built executable out of the test.
        self.empty_config = self.write_file("isolated.json", b"{}")

    def write_file(self, name: str, content) -> str:
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
        return path

    def start_center(self, **kwargs) -> ControlCenter:
        center = ControlCenter(**kwargs).start()
        self.addCleanup(center.stop)
        return center

    def start_agent(self, args, env: Optional[dict] = None, isolate: bool = True, binary=None,
                    argv0=None, cwd=None, check_secrets: bool = True) -> Agent:
        args = list(args)
        if isolate:
            args = ["-config", self.empty_config] + args
        env = clean_env(self.home, env)
        notify = None
        if EMULATOR and "NOTIFY_SOCKET" not in env:
            # Where signal handlers cannot be seen, the notification socket
            # tells when the stop signals are subscribed.
            self._notify_count = getattr(self, "_notify_count", 0) + 1
            notify = NotifySocket(os.path.join(self.tmp, f"notify-{self._notify_count}"))
            self.addCleanup(notify.close)
            env["NOTIFY_SOCKET"] = notify.path
        agent = Agent(args, env, cwd or self.tmp, binary or self.binary, argv0)
        agent.notify = notify
        agent.start()
        self.addCleanup(self._finish_agent, agent, check_secrets)
        return agent

    def _finish_agent(self, agent: Agent, check_secrets: bool) -> None:
        agent.kill()
        self.assertNotIn(b"WARNING: ThreadSanitizer", agent.stderr)
        if check_secrets:
            self.assert_no_secrets(agent)
        self.assert_log_well_formed(agent)

    def assert_log_well_formed(self, agent: Agent) -> None:
        """From the first log entry on, stderr holds nothing but entries: a
        head line, and for warn and error the frames of their stack trace."""
        raw = agent.stderr
        if not raw.endswith(b"\n"):
            raw = raw[: raw.rfind(b"\n") + 1]  # a line cut short by the kill
        lines = raw.decode("utf-8", "surrogateescape").split("\n")[:-1]
        first = next((i for i, line in enumerate(lines) if _ENTRY_HEAD.match(line)), None)
        if first is None:
            return
        lines = lines[first:]
        covered = 0
        for entry in parse_entries(lines):
            self.assertEqual(lines[covered], entry.line, f"unexpected line before {entry.line!r}")
            self.assertFalse(entry.extra_tabs, entry.line)
            if entry.level in ("DEBUG", "INFO"):
                self.assertEqual(entry.frames, [], entry.line)
            covered += 1 + len(entry.frame_lines)
        self.assertEqual(covered, len(lines), f"unexpected lines after the log entries: {lines[covered:][:5]}")

    def assert_no_secrets(self, agent: Agent) -> None:
        err = agent.stderr
        for name, secret in (("node secret", FAKE_SECRET), ("proxy password", FAKE_PROXY_PASS)):
            self.assertNotIn(secret.encode(), err, f"the {name} appeared on the agent's stderr")

    def node_args(self, url: str, node_id: str = "e2e-node", **settings) -> list:
        """Options for a complete node; keyword arguments add or replace
        options (underscores become hyphens)."""
        options = {
            "control-url": url,
            "node-id": node_id,
            "node-secret": FAKE_SECRET,
            "proxy-user": "e2e-user",
            "proxy-pass": FAKE_PROXY_PASS,
        }
        for key, value in settings.items():
            options[key.replace("_", "-")] = value
        args = []
        for key, value in options.items():
            if value is not None:
                args += [f"-{key}", str(value)]
        return args

    def assert_user_agent(self, value: Optional[str]) -> None:
        """The User-Agent names this build and the libraries that speak for it."""
        self.assertRegex(BUILD_IDENTITY, r"^[0-9]+\.[0-9]+\.[0-9]+\+[0-9]+\.g[0-9a-f]{12}(\.dirty)?$",
                         "QUELLMOR_BUILD_IDENTITY names no build")
        self.assertRegex(value or "", "^quellmor/" + re.escape(BUILD_IDENTITY) + " " + TRANSPORT_IDENTIFICATION + "$")

    def assert_stack(self, entry: LogEntry) -> None:
        """A warn or error entry carries frames; the first frame points at the
        log statement named by the call site."""
        self.assertTrue(entry.frames, f"no stack trace after {entry.line!r}")
        name, location = entry.frames[0]
        self.assertTrue(name.strip(), entry.frame_lines)
        self.assertTrue(location.startswith("/"), f"frame location is not a full path: {location!r}")
        self.assertTrue(location.endswith("/" + entry.site), f"first frame {location!r} vs call site {entry.site!r}")
        for name, location in entry.frames:
            self.assertRegex(location, r":\d+$")


__all__ = [
    "Agent",
    "AgentTestCase",
    "EMULATOR",
    "ControlCenter",
    "FAKE_PROXY_PASS",
    "FAKE_SECRET",
    "HEARTBEAT_PATH",
    "LogEntry",
    "REGISTER_PATH",
    "RecordedRequest",
    "Response",
    "TestPki",
    "WAIT",
    "agent_binary",
    "clean_env",
    "closed_port",
    "expected_failure_under_emulation",
    "skip_under_emulation",
    "parse_entries",
    "usage",
]


class TestPki:
    """A throwaway CA made with the openssl command, with a server certificate
    for 127.0.0.1/localhost and one for another host name, both signed by it.
    key: openssl's -newkey options for every key (P-256 unless given)."""

    P256 = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")

    def __init__(self, directory: str, key: tuple = P256):
        self.dir = directory
        self.key_options = key
        self.ca = os.path.join(directory, "ca.pem")
        self.cert, self.key = self._server("loopback", "subjectAltName=IP:127.0.0.1,DNS:localhost", first=True)
        self.other_cert, self.other_key = self._server("other", "subjectAltName=DNS:other.invalid")

    def _openssl(self, *args) -> None:
        result = subprocess.run(["openssl", *args], cwd=self.dir, capture_output=True, timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"openssl {args[0]} failed: {result.stderr.decode(errors='replace')}")

    def _server(self, name: str, san: str, first: bool = False):
        if first:
            self._openssl(
                "req", "-x509", *self.key_options, "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=quellmor e2e test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            )
        ext = os.path.join(self.dir, f"{name}.ext")
        with open(ext, "w") as f:
            f.write(f"{san}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        self._openssl(
            "req", *self.key_options, "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}",
        )
        self._openssl(
            "x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.pem", "-days", "2", "-extfile", ext,
        )
        return os.path.join(self.dir, f"{name}.pem"), os.path.join(self.dir, f"{name}.key")
