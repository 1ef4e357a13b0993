"""What the booted nodes share: an initramfs written without root, kernel
modules in the order their depends= lines give, a QEMU guest under software
emulation whose serial console is a file read for markers, and a shell on
that console driven line by line. Every wait is bounded.

A guest may reach only 10.0.2.2, QEMU's user network's name for this
machine's loopback; the scripts run these tests inside a network namespace
of their own (unshare -n), whose loopback holds nothing but the test's own
control center.
"""

from __future__ import annotations

import gzip
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Optional

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from control_center import HEARTBEAT_PATH, REGISTER_PATH, ControlCenter  # noqa: E402,F401
from waiting import wait_until  # noqa: E402


def log(text: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


# ----- initramfs -----


class Cpio:
    """A newc cpio archive built in memory: files, folders, links and device
    nodes with the owner root, whoever runs the test."""

    def __init__(self):
        self._out = io.BytesIO()
        self._inode = 1
        self._dirs = set()

    def _entry(self, name: str, mode: int, data: bytes = b"", rdev=(0, 0)) -> None:
        name = name.lstrip("/")
        header = "070701" + "".join(
            f"{value:08X}"
            for value in (self._inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1],
                          len(name) + 1, 0)
        )
        self._inode += 1
        self._out.write(header.encode() + name.encode() + b"\0")
        self._pad()
        self._out.write(data)
        self._pad()

    def _pad(self) -> None:
        self._out.write(b"\0" * (-self._out.tell() % 4))

    def folder(self, path: str, mode: int = 0o755) -> None:
        path = path.strip("/")
        if not path or path in self._dirs:
            return
        self.folder(os.path.dirname(path))
        self._dirs.add(path)
        self._entry(path, 0o040000 | mode)

    def file(self, path: str, data: bytes, mode: int = 0o644) -> None:
        self.folder(os.path.dirname(path.strip("/")))
        self._entry(path, 0o100000 | mode, data)

    def copy(self, path: str, source: str, mode: Optional[int] = None) -> None:
        with open(source, "rb") as f:
            data = f.read()
        self.file(path, data, mode if mode is not None else os.stat(source).st_mode & 0o777)

    def symlink(self, path: str, target: str) -> None:
        self.folder(os.path.dirname(path.strip("/")))
        self._entry(path, 0o120777, target.encode())

    def char_device(self, path: str, major: int, minor: int, mode: int = 0o600) -> None:
        self.folder(os.path.dirname(path.strip("/")))
        self._entry(path, 0o020000 | mode, rdev=(major, minor))

    def write_gzip(self, path: str) -> None:
        self._entry("TRAILER!!!", 0)
        with open(path, "wb") as f:
            f.write(gzip.compress(self._out.getvalue(), compresslevel=6, mtime=0))


# ----- kernel modules -----


def module_name(file_name: str) -> str:
    base = os.path.basename(file_name)
    for suffix in (".ko.xz", ".ko.zst", ".ko.gz", ".ko"):
        if base.endswith(suffix):
            base = base[: -len(suffix)]
            break
    return base.replace("-", "_")


def _module_depends(path: str) -> list:
    # The .modinfo section holds NUL-separated key=value strings; depends=
    # names the modules whose symbols this one uses. Debian ships no
    # modules.dep beside the modules, so this is the only record of the order.
    with open(path, "rb") as f:
        data = f.read()
    found = re.search(rb"\0depends=([^\0]*)\0", data)
    if not found:
        return []
    return [name.decode().replace("-", "_") for name in found.group(1).split(b",") if name]


def modules_in_order(module_root: str, wanted: list) -> list:
    """The module files for `wanted` and every module they depend on, each
    after its dependencies."""
    index = {}
    for folder, _dirs, files in os.walk(module_root):
        for name in files:
            if ".ko" in name:
                index.setdefault(module_name(name), os.path.join(folder, name))
    order, visiting = [], set()

    def visit(name: str) -> None:
        if name in visiting or index.get(name) in order:
            return
        if name not in index:
            raise FileNotFoundError(f"kernel module {name} is not in {module_root}")
        visiting.add(name)
        for dependency in _module_depends(index[name]):
            visit(dependency)
        order.append(index[name])

    for name in wanted:
        visit(name.replace("-", "_"))
    return order


# ----- the guest -----


class Guest:
    """A QEMU system emulator whose standard input and output are a serial
    port with a shell on it: what the guest prints there goes to a file,
    read for markers, and lines written to standard input reach the shell.
    The console is that same port, or a file of its own (`console_path`)."""

    def __init__(self, argv: list, shell_path: str, console_path: Optional[str] = None):
        self.argv = argv
        self.shell_path = shell_path
        self.console_path = console_path or shell_path
        self.process: Optional[subprocess.Popen] = None
        self.started = 0.0
        self._sequence = 0

    def start(self) -> "Guest":
        log("starting: " + " ".join(self.argv))
        console = open(self.shell_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=console,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        console.close()
        return self

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    @staticmethod
    def _read(path: str) -> str:
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def console(self) -> str:
        return self._read(self.console_path)

    def shell_output(self) -> str:
        return self._read(self.shell_path)

    def tail(self, lines: int = 40) -> str:
        return "\n".join(self.console().splitlines()[-lines:])

    def wait_console(self, pattern: str, timeout: float, after: int = 0, shell: bool = False) -> re.Match:
        """Waits until the console (or the shell's port), from offset `after`
        on, matches `pattern`."""
        expression = re.compile(pattern, re.MULTILINE | re.DOTALL)
        return wait_until(lambda: expression.search(self.shell_output() if shell else self.console(), after),
                          timeout, f"{pattern!r} on the console", 0.2, ended=self._ended, context=self.tail)

    def _ended(self) -> str:
        status = self.process.poll()
        return "" if status is None else f"the guest ended (status {status})"

    def send(self, line: str) -> None:
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def run(self, command: str, timeout: float = 30.0, check: bool = True) -> str:
        """Runs one shell command line on the guest's console shell and
        returns what it printed. The markers are split in the sent line, so
        that an echo of the line itself never matches them."""
        self._sequence += 1
        tag = f"Q{self._sequence}"
        offset = len(self.shell_output())
        # A command put in the background already ends with its separator.
        separator = " " if command.rstrip().endswith("&") else "; "
        self.send(f"echo '@@{tag}''-BEGIN@@'; {command}{separator}echo '@@{tag}'\"-END-$?@@\"")
        found = self.wait_console(rf"@@{tag}-BEGIN@@\r?\n(.*?)@@{tag}-END-(\d+)@@", timeout, offset, shell=True)
        output = found.group(1).replace("\r", "")
        status = int(found.group(2))
        if check and status != 0:
            raise AssertionError(f"guest command failed with status {status}: {command}\n{output}")
        return output

    def wait_shell(self, timeout: float) -> None:
        """Waits until the shell answers: a serial port drops what arrives
        before anything reads it, so the probe is sent again and again."""
        def answered() -> bool:
            self._sequence += 1
            tag = f"R{self._sequence}"
            offset = len(self.shell_output())
            self.send(f"stty -echo 2>/dev/null; echo '@@{tag}''-READY@@'")
            try:
                self.wait_console(rf"@@{tag}-READY@@", 3.0, offset, shell=True)
                return True
            except AssertionError:
                return False

        wait_until(answered, timeout, "a shell to answer", 0, ended=self._ended, context=self.tail)

    def wait_exit(self, timeout: float) -> int:
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the guest did not end within {timeout:.0f} s:\n{self.tail()}")

    def kill(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait(10)


def loopback_up() -> None:
    """Brings up the loopback of the network namespace the test runs in, and
    refuses to run outside one of its own: the guest's network must reach
    nothing but this namespace's loopback."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    links = subprocess.run(["ip", "-o", "link", "show"], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    others = [line.split(":")[1].strip() for line in links if ": lo:" not in line]
    if others:
        raise SystemExit(f"refusing to boot a guest outside a network namespace of its own "
                         f"(interfaces here: {', '.join(others)}); run it under unshare -n")


# ----- a node's run -----


def work_folder(given: Optional[str], prefix: str) -> str:
    """The run's work folder: the one given, or a new temporary one."""
    work = given or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work, exist_ok=True)
    return work


def node_center(work: str, node_id: str, secret: str) -> tuple:
    """The control center on this namespace's loopback, logging to the work
    folder, and the agent's configuration that reaches it from the guest
    (10.0.2.2 is QEMU's user network's name for this machine's loopback)."""
    center = ControlCenter(host="127.0.0.1", out=open(os.path.join(work, "center.log"), "w")).start()
    config = {
        "control_url": f"http://10.0.2.2:{center.port}",
        "node_id": node_id,
        "node_secret": secret,
        "interval": 1,
        "timeout": 5,
    }
    return center, config


def kernel_image(kernel: str) -> str:
    """The vmlinuz of an unpacked linux-image package."""
    boot = os.path.join(kernel, "boot")
    return os.path.join(boot, next(name for name in os.listdir(boot) if name.startswith("vmlinuz-")))


def connections_in_next_heartbeat(center: ControlCenter, timeout: float) -> int:
    """The connection count of a heartbeat sampled after this call: the one
    under way may have sampled before, so the second from now."""
    seen = len(center.requests(HEARTBEAT_PATH))
    return center.wait_requests(seen + 2, HEARTBEAT_PATH, timeout)[-1].json()["metrics"]["connections"]


class Checks:
    """The named checks of a node's run, each passed or failed (a failed
    assertion) with its time."""

    def __init__(self):
        self.results = []

    def run(self, name: str, function) -> bool:
        started = time.monotonic()
        log(f"check {name}")
        try:
            function()
        except AssertionError as failure:
            self.fail(name, failure, time.monotonic() - started)
            return False
        self.results.append((name, True, time.monotonic() - started))
        log(f"passed {name} in {time.monotonic() - started:.1f} s")
        return True

    def fail(self, name: str, failure, seconds: float = 0.0) -> None:
        self.results.append((name, False, seconds))
        log(f"FAILED {name}: {failure}")

    def report(self, node: str, figures: dict, work: str, given_work: Optional[str]) -> int:
        """Prints the figures, the failed checks and the line "N passed, N
        failed"; removes a temporary work folder unless a check failed.
        Returns the exit status."""
        for name, value in figures.items():
            print(f"figure: {name}: {value}")
        failed = [name for name, ok, _ in self.results if not ok]
        for name in failed:
            print(f"failed: {name}")
        print(f"{node}: {len(self.results) - len(failed)} passed, {len(failed)} failed")
        if failed and not given_work:
            log(f"kept the work folder {work}")
        elif not given_work:
            shutil.rmtree(work, ignore_errors=True)
        return 1 if failed else 0
