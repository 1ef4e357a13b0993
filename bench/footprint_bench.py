#!/usr/bin/env python3
"""Memory, threads, descriptors and processor time of the running agent while
the control center sends hostile heartbeat answers.

The agent runs against tools/control_center.py, over plain HTTP and over
HTTPS (a throwaway CA made with the openssl command), with 1 s heartbeats.
Answers are scripted per phase: normal answers first (the steady state), then
one answer that makes the agent write its first warn line, then each hostile
answer once, followed by two normal heartbeats, then normal answers again.
For each phase it prints, read from /proc at the end of the phase:

  * VmData, the memory committed to the process (its heap, anonymous
    mappings and thread stacks, whether touched or not): what a node with
    strict overcommit (vm.overcommit_memory=2) charges it,
  * VmRSS and private memory (Private_Clean + Private_Dirty of smaps_rollup),
    and of that the anonymous memory, which other processes cannot change
    (a library page counts as private while no other process maps it),
  * VmHWM, the peak of the phase (the peak is reset when a phase starts),
  * threads and open descriptors,
  * processor time per heartbeat (user + system, over the phase).

The agent's standard error is drained as it comes (a capped answer of null
commands makes it write millions of lines), counted, and searched for the
node secret and the proxy password.

A full run takes about three minutes per agent:

  bench/footprint_bench.py --binary build/default/apps/quellmor/quellmor \\
      --output /tmp/footprint.md

Several agents, each named (--build NAME=PATH, repeated), are measured in
turn, and a summary table then puts them side by side: stripped size, and
the memory after the steady state (20 heartbeats) and at the end of the
pass, per transport.

--soak MINUTES then keeps cycling through the hostile answers for that long
and reports private memory after every cycle.
"""

from __future__ import annotations

import argparse
import datetime
import gzip
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from harness import TestPki, clean_env  # noqa: E402
from control_center import HEARTBEAT_PATH, ControlCenter, Response  # noqa: E402

SECRET = b"bench-FAKE-node-secret-5d1e"
PROXY_PASS = b"bench-FAKE-proxy-pass-0b7a"
MiB = 1024 * 1024
# The agent's cap on a decoded answer body.
CAP = 1 * MiB
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
STEADY_BEATS = 20
# A hostile phase: the heartbeat answered with the hostile answer, two with
# normal answers, and the one whose arrival shows that they were handled.
HOSTILE_PHASE_BEATS = 1 + 2 + 1


def gzipped_stream(piece: bytes, count: int) -> bytes:
    """`piece` repeated `count` times, gzipped without holding the whole."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    out = [compressor.compress(piece) for _ in range(count)]
    out.append(compressor.flush())
    return b"".join(out)


def null_commands_up_to_cap() -> bytes:
    head, tail = b'{"result":{"commands":[', b"null]}}"
    count = (CAP - len(head) - len(tail)) // len(b"null,")
    return head + b"null," * count + tail


def ten_thousand_commands() -> Response:
    kinds = ["UPDATE_CONFIG", {"type": "UPDATE_PROXY_PASS", "data": {"user": "u", "pass": "p"}},
             {"type": "NOT_A_COMMAND", "data": [1, 2, 3]}]
    return Response.commands(*[kinds[i % len(kinds)] for i in range(10000)])


def hostile_answers() -> list:
    """(name, answer) in the order the benchmark sends them."""
    gz = (("Content-Encoding", "gzip"),)
    deep = 20000
    return [
        ("20 MiB body", Response(body=b'{"message":"' + b"x" * (20 * MiB) + b'"}')),
        ("gzip bomb (1 GiB of blanks)", Response(body=gzipped_stream(b" " * MiB, 1024), headers=gz)),
        (f"gzip, null commands up to the cap ({(CAP - 30) // 5:,})",
         Response(body=gzip.compress(null_commands_up_to_cap(), mtime=0), headers=gz)),
        ("10,000 commands", ten_thousand_commands()),
        (f"{deep:,}-deep nesting",
         Response(body=b'{"result":{"commands":[{"type":"UPDATE_CONFIG","data":' + b"[" * deep + b"]" * deep
              + b"}]}}")),
        ("100,000-digit numbers",
         Response(body=b'{"code":' + b"9" * 100000 + b',"result":{"commands":[{"type":"UPDATE_CONFIG","data":'
              + b"1" * 100000 + b"}]}}")),
        ("truncated body", Response.commands(*["UPDATE_CONFIG"] * 2000, close_mid_body=True)),
        ("dripping body, cut by the time limit",
         Response(body=b'{"message":"' + b"d" * (256 * 1024) + b'"}', drip_every=0.2, drip_size=8192)),
    ]


class StderrDrain:
    """Reads the agent's standard error as fast as it comes: counts lines and
    looks for the secrets, keeping only the last few KiB."""

    def __init__(self, stream):
        self._stream = stream
        self.lines = 0
        self.bytes = 0
        self.secrets_seen = False
        self.tail = b""
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        fd = self._stream.fileno()
        carry = b""
        keep = max(len(SECRET), len(PROXY_PASS))
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return
            self.bytes += len(chunk)
            self.lines += chunk.count(b"\n")
            window = carry + chunk
            if SECRET in window or PROXY_PASS in window:
                self.secrets_seen = True
            carry = window[-keep:]
            self.tail = (self.tail + chunk)[-8192:]

    def join(self):
        self._thread.join(10)


class Process:
    """What /proc says about one process."""

    def __init__(self, pid: int):
        self.pid = pid

    def _read(self, name: str) -> str:
        with open(f"/proc/{self.pid}/{name}") as f:
            return f.read()

    def _fields(self, name: str) -> dict:
        fields = {}
        for line in self._read(name).splitlines():
            key, _, value = line.partition(":")
            fields[key] = value.split()
        return fields

    def reset_peak(self) -> None:
        with open(f"/proc/{self.pid}/clear_refs", "w") as f:
            f.write("5")

    def cpu_seconds(self) -> float:
        fields = self._read("stat").rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def sample(self) -> dict:
        status = self._fields("status")
        rollup = self._fields("smaps_rollup")
        return {
            "rss": int(status["VmRSS"][0]),
            "hwm": int(status["VmHWM"][0]),
            "data": int(status["VmData"][0]),
            "private": int(rollup["Private_Clean"][0]) + int(rollup["Private_Dirty"][0]),
            "anonymous": int(rollup["Anonymous"][0]),
            "threads": int(status["Threads"][0]),
            "fds": len(os.listdir(f"/proc/{self.pid}/fd")),
        }


class Run:
    """One agent against one control center, driven phase by phase."""

    def __init__(self, binary: str, tls: bool, work: str, pki, timeout: int, host: str = "127.0.0.1"):
        kwargs = {"tls_cert": pki.cert, "tls_key": pki.key} if tls else {}
        self.transport = "HTTPS" if tls else "HTTP"
        self.normal = Response.commands()
        self.center = ControlCenter(**kwargs).start()
        self.center.set_default(HEARTBEAT_PATH, self.normal)
        config = os.path.join(work, "empty.json")
        with open(config, "w") as f:
            f.write("{}")
        env = clean_env(work, {"SSL_CERT_FILE": pki.ca} if tls else None)
        # A host name other than the listening address makes every exchange
        # and every latency probe resolve it.
        url = self.center.url.replace("127.0.0.1", host, 1)
        args = [os.path.abspath(binary), "-config", config, "-control-url", url, "-node-id", "bench-node",
                "-node-secret", SECRET.decode(), "-proxy-user", "bench", "-proxy-pass", PROXY_PASS.decode(),
                "-interval", "1", "-timeout", str(timeout)]
        self.agent = subprocess.Popen(args, env=env, cwd=work, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.stderr = StderrDrain(self.agent.stderr)
        self.proc = Process(self.agent.pid)
        self.beats = 0

    def wait_beats(self, count: int) -> None:
        """Until `count` more heartbeats have arrived: the answers before the
        last of them have been handled."""
        self.beats += count
        timeout = 60 + 5 * count
        self.center.wait_requests(self.beats, HEARTBEAT_PATH, timeout=timeout)
        if self.agent.poll() is not None:
            raise SystemExit(f"the agent exited with {self.agent.returncode}:\n{self.stderr.tail.decode(errors='replace')}")

    def phase(self, name: str, answer, beats: int) -> dict:
        """Sends `answer` once (None: only normal answers), then normal
        answers, over `beats` heartbeats in all; measures the phase."""
        self.proc.reset_peak()
        cpu = self.proc.cpu_seconds()
        if answer is not None:
            self.center.script(HEARTBEAT_PATH, answer)
        # The answer goes to the next heartbeat but one at the latest: the
        # one that has just arrived may have been answered already.
        self.wait_beats(beats)
        sample = self.proc.sample()
        sample["cpu_ms"] = (self.proc.cpu_seconds() - cpu) * 1000 / beats
        sample["name"] = name
        sample["beats"] = beats
        return sample

    def stop(self) -> None:
        self.agent.terminate()
        try:
            self.agent.wait(10)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.agent.wait(10)
        self.stderr.join()
        self.center.stop()


def single_pass(run: Run, answers: list) -> list:
    rows = []
    run.wait_beats(3)  # registration, the first connection, the first warm-up
    rows.append(run.phase("steady state", None, STEADY_BEATS))
    rows.append(run.phase("first warn (one 503 answer)", Response(status=503), HOSTILE_PHASE_BEATS))
    for name, answer in answers:
        rows.append(run.phase(name, answer, HOSTILE_PHASE_BEATS))
    rows.append(run.phase("normal again", None, STEADY_BEATS))
    return rows


def soak(run: Run, answers: list, minutes: float) -> list:
    """Cycles through the hostile answers; one row per cycle."""
    rows = []
    end = time.monotonic() + minutes * 60
    cycle = 0
    while time.monotonic() < end:
        cycle += 1
        peak = 0
        started = time.monotonic()
        for name, answer in answers:
            peak = max(peak, run.phase(name, answer, HOSTILE_PHASE_BEATS)["hwm"])
        sample = run.phase("normal", None, 2)
        sample["cycle"] = cycle
        sample["cycle_hwm"] = peak
        sample["minute"] = (time.monotonic() - started) / 60
        rows.append(sample)
        print(f"  cycle {cycle}: private {sample['private']} KiB, anonymous {sample['anonymous']} KiB, "
              f"RSS {sample['rss']} KiB, "
              f"peak {peak} KiB, threads {sample['threads']}, fds {sample['fds']}", flush=True)
    return rows


def mib(kib: int, decimals: int = 1) -> str:
    return f"{kib / 1024:.{decimals}f}"


def table(transport: str, rows: list) -> str:
    steady = rows[0]
    out = [f"{transport}:", "",
           "| Phase | Heartbeats | VmData MiB | VmRSS MiB | VmHWM MiB (peak of phase) | Private MiB "
           "| Private vs steady MiB | Anonymous MiB | Threads | Fds | CPU ms per heartbeat |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for row in rows:
        out.append(f"| {row['name']} | {row['beats']} | {mib(row['data'])} | {mib(row['rss'])} | {mib(row['hwm'])} "
                   f"| {mib(row['private'], 2)} | {(row['private'] - steady['private']) / 1024:+.2f} "
                   f"| {mib(row['anonymous'], 2)} | {row['threads']} | {row['fds']} "
                   f"| {row['cpu_ms']:.1f} |")
    return "\n".join(out)


def soak_table(transport: str, rows: list, minutes: float) -> str:
    privates = [r["private"] for r in rows]
    anonymous = [r["anonymous"] for r in rows]
    return "\n".join([
        f"{transport}, {minutes:g} minutes, {len(rows)} cycles through every hostile answer:", "",
        "| Private MiB after a cycle (first, min, max, last) | Anonymous MiB (first, min, max, last) "
        "| VmRSS MiB (last) | VmHWM MiB (highest peak of a cycle) | Threads (min-max) | Fds (min-max) |",
        "|---|---|---:|---:|---:|---:|",
        f"| {mib(privates[0], 2)}, {mib(min(privates), 2)}, {mib(max(privates), 2)}, {mib(privates[-1], 2)} "
        f"| {mib(anonymous[0], 2)}, {mib(min(anonymous), 2)}, {mib(max(anonymous), 2)}, {mib(anonymous[-1], 2)} "
        f"| {mib(rows[-1]['rss'])} | {mib(max(r['cycle_hwm'] for r in rows))} "
        f"| {min(r['threads'] for r in rows)}-{max(r['threads'] for r in rows)} "
        f"| {min(r['fds'] for r in rows)}-{max(r['fds'] for r in rows)} |",
    ])


def machine() -> str:
    model = "unknown processor"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    libc = " ".join(platform.libc_ver())
    return (f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, Linux {platform.release()}, "
            f"{model}, {os.cpu_count()} cores, {libc}, load average {load}")


def stripped_size(binary: str) -> int:
    """Bytes of the binary with its symbols and debug information removed,
    as it would ship to a node with little flash; 0 without strip."""
    tool = shutil.which("strip")
    if tool is None:
        return 0
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "stripped")
        if subprocess.run([tool, "-o", out, binary], capture_output=True, timeout=60).returncode != 0:
            return 0
        return os.path.getsize(out)


def summary(builds: list, results: dict, transports: list) -> str:
    """One row per build: size, and per transport the state after the steady
    phase (20 heartbeats) and the highest peak of the pass."""
    head = "| Build | Stripped MiB |"
    rule = "|---|---:|"
    for transport in transports:
        t = transport.upper()
        head += (f" {t} after {STEADY_BEATS} heartbeats: VmData / VmRSS / VmHWM / private MiB "
                 f"| {t} end of pass: VmData / VmRSS / private MiB | {t} highest VmHWM of a phase MiB |")
        rule += "---|---|---:|"
    out = [head, rule]
    for name, binary in builds:
        cells = f"| {name} | {mib(stripped_size(binary) // 1024, 2)} |"
        for transport in transports:
            rows = results[(name, transport)]
            steady, last = rows[0], rows[-1]
            cells += (f" {mib(steady['data'])} / {mib(steady['rss'])} / {mib(steady['hwm'])} "
                      f"/ {mib(steady['private'])} | {mib(last['data'])} / {mib(last['rss'])} "
                      f"/ {mib(last['private'])} | {mib(max(r['hwm'] for r in rows))} |")
        out.append(cells)
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(SOURCE_DIR, "build/default/apps/quellmor/quellmor"))
    parser.add_argument("--build", action="append", default=[], metavar="NAME=PATH",
                        help="an agent to measure under a name of its own; repeat for several (then --binary "
                             "is not used)")
    parser.add_argument("--transports", default="http,https", help="http, https or both (default)")
    parser.add_argument("--timeout", type=int, default=5, help="the agent's -timeout in seconds (default 5)")
    parser.add_argument("--soak", type=float, default=0, metavar="MINUTES",
                        help="after the single pass, cycle through the hostile answers this long")
    parser.add_argument("--output", help="also write the tables here, in Markdown")
    options = parser.parse_args()
    builds = [tuple(b.split("=", 1)) for b in options.build] or [("agent", options.binary)]
    for name, binary in builds:
        if not os.access(binary, os.X_OK):
            parser.error(f"{binary} ({name}) is not an executable; build the agent first")
        # Pages of a freshly linked binary that are not yet written back
        # count as dirty, and so as private, in smaps.
        with open(binary, "rb") as f:
            os.fsync(f.fileno())
    transports = options.transports.split(",")
    print("preparing the answers ...", flush=True)
    answers = hostile_answers()
    work = tempfile.mkdtemp(prefix="quellmor-footprint-")
    sections = [f"Measured {machine()}."]
    results = {}
    failed = False
    try:
        pki = TestPki(work)
        for name, binary in builds:
            sections.append(f"{name}: {os.path.abspath(binary)}")
            for transport in transports:
                print(f"{name}, {transport}: single pass", flush=True)
                run = Run(binary, transport == "https", work, pki, options.timeout)
                try:
                    rows = single_pass(run, answers)
                    results[(name, transport)] = rows
                    sections.append(table(f"{name}, {transport.upper()}", rows))
                    print(sections[-1], flush=True)
                    if options.soak > 0:
                        print(f"{transport}: soak for {options.soak:g} minutes", flush=True)
                        sections.append(soak_table(transport.upper(), soak(run, answers, options.soak),
                                                   options.soak))
                        print(sections[-1], flush=True)
                finally:
                    run.stop()
                note = (f"{name}, {transport.upper()} stderr: {run.stderr.lines:,} lines, "
                        f"{run.stderr.bytes / MiB:,.0f} MiB; "
                        f"secrets on stderr: {'YES' if run.stderr.secrets_seen else 'none'}")
                failed = failed or run.stderr.secrets_seen
                sections.append(note)
                print(note, flush=True)
        sections.insert(1, summary(builds, results, transports))
        print(sections[1], flush=True)
    finally:
        shutil.rmtree(work, True)
    if options.output:
        with open(options.output, "w") as f:
            f.write("\n\n".join(sections) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
