#!/usr/bin/env python3
"""Compares the ways of counting established proxy connections, under load.

For each N it holds N established loopback connections whose local port is
1080 (half IPv4, half IPv6), plus noise that must not be counted: established
connections on port 1081, CLOSE_WAIT and TIME_WAIT sockets with local port
1080, and connections opened and closed continuously while the counts run.
It then times, in the same run:

  * the sock_diag path and the /proc path of the sampler (metrics_count_paths),
  * quellmor-sample as a whole process,
  * `ss -Htn state established '( sport = :1080 or sport = :3128 )' | wc -l`,

checks every count against the expected one, and writes a Markdown table.
The open-file limit is per process, so the connections are spread over
several holder processes. Run by hand, as the same user throughout:

  bench/connections_bench.py --build-dir build/default --output docs/metrics-bench.md
"""

import argparse
import json
import math
import multiprocessing
import os
import platform
import resource
import selectors
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

PROXY_PORT = 1080
NOISE_PORT = 1081
NOISE_ESTABLISHED = 2000
CLOSE_WAIT_SOCKETS = 500
TIME_WAIT_SOCKETS = 500
# Clients that make CLOSE_WAIT and TIME_WAIT sockets bind source ports below
# the ephemeral range, so that a holder can tell them apart when accepting.
CLOSE_WAIT_SOURCE_PORTS = range(22000, 22000 + CLOSE_WAIT_SOCKETS // 2)
TIME_WAIT_SOURCE_BASE = 20000  # + 250 per size measured
FDS_PER_HOLDER = 15000
SS_PIPELINE = "ss -Htn state established '( sport = :1080 or sport = :3128 )' | wc -l"
LOOPBACK = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def linger_zero(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def shared_listener(family, port):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    sock.bind((LOOPBACK[family], port))
    sock.listen(4096)
    sock.setblocking(False)
    return sock


def time_wait_source(port):
    return TIME_WAIT_SOURCE_BASE <= port < CLOSE_WAIT_SOURCE_PORTS.start


def holder(conn):
    """Holds connections: accepts on the shared listeners, connects on demand."""
    raise_open_file_limit()
    listeners = [shared_listener(f, p) for f in LOOPBACK for p in (PROXY_PORT, NOISE_PORT)]
    kept = []
    accepted = {PROXY_PORT: 0, NOISE_PORT: 0}
    lock = threading.Lock()
    stopping = threading.Event()

    def accept_loop():
        selector = selectors.DefaultSelector()
        for listener in listeners:
            selector.register(listener, selectors.EVENT_READ)
        while not stopping.is_set():
            for key, _ in selector.select(0.2):
                while True:
                    try:
                        sock, peer = key.fileobj.accept()
                    except (BlockingIOError, InterruptedError):
                        break
                    local_port = sock.getsockname()[1]
                    if time_wait_source(peer[1]):
                        sock.close()  # closing first leaves this end in TIME_WAIT
                        continue
                    with lock:
                        kept.append(sock)
                        accepted[local_port] += 1

    threading.Thread(target=accept_loop, daemon=True).start()
    conn.send("ready")
    while True:
        command = conn.recv()
        if command[0] == "connect":
            _, family, port, count = command
            for _ in range(count):
                sock = socket.socket(family, socket.SOCK_STREAM)
                sock.connect((LOOPBACK[family], port))
                with lock:
                    kept.append(sock)
            conn.send("done")
        elif command[0] == "accepted":
            with lock:
                conn.send(dict(accepted))
        elif command[0] == "stop":
            stopping.set()
            with lock:
                for sock in kept:
                    linger_zero(sock)  # no TIME_WAIT left behind for the next run
                    sock.close()
            conn.send("stopped")
            return


def churn(stop, counter):
    """Opens and closes connections on a private port as fast as it can."""
    listeners = {}
    for family, address in LOOPBACK.items():
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.bind((address, 0))
        listener.listen(64)
        listeners[family] = listener
    cycles = 0
    while not stop.is_set():
        for family, listener in listeners.items():
            client = socket.socket(family, socket.SOCK_STREAM)
            client.connect(listener.getsockname()[:2])
            server, _ = listener.accept()
            if cycles % 2:
                linger_zero(client)  # half end in a reset, half in TIME_WAIT
            client.close()
            server.close()
            cycles += 1
    counter.value = cycles


def bound_client(family, source_port, destination_port):
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((LOOPBACK[family], source_port))
    sock.connect((LOOPBACK[family], destination_port))
    return sock


def make_close_wait():
    """Clients that close at once: the accepted ends, on 1080, stay in CLOSE_WAIT."""
    for family in LOOPBACK:
        for port in CLOSE_WAIT_SOURCE_PORTS:
            bound_client(family, port, PROXY_PORT).close()


def make_time_wait(round_index):
    """The holder closes these first; their 1080 ends go to TIME_WAIT."""
    first = TIME_WAIT_SOURCE_BASE + round_index * (TIME_WAIT_SOCKETS // 2)
    for family in LOOPBACK:
        clients = [bound_client(family, port, PROXY_PORT)
                   for port in range(first, first + TIME_WAIT_SOCKETS // 2)]
        for client in clients:
            client.settimeout(5)
            client.recv(1)  # the holder's FIN
            client.close()


class Holders:
    def __init__(self, count):
        self.pipes = []
        self.processes = []
        for _ in range(count):
            parent, child = multiprocessing.Pipe()
            process = multiprocessing.Process(target=holder, args=(child,), daemon=True)
            process.start()
            self.pipes.append(parent)
            self.processes.append(process)
        for pipe in self.pipes:
            if not pipe.poll(10) or pipe.recv() != "ready":
                sys.exit("a holder did not start (is port 1080 or 1081 taken?)")

    def connect(self, family, port, count):
        """Spreads `count` client connections evenly over the holders."""
        share, extra = divmod(count, len(self.pipes))
        for i, pipe in enumerate(self.pipes):
            pipe.send(("connect", family, port, share + (1 if i < extra else 0)))
        for pipe in self.pipes:
            if not pipe.poll(120):
                sys.exit("connecting took more than 2 minutes")
            pipe.recv()

    def accepted(self):
        totals = {PROXY_PORT: 0, NOISE_PORT: 0}
        for pipe in self.pipes:
            pipe.send(("accepted",))
            for port, count in pipe.recv().items():
                totals[port] += count
        return totals

    def wait_accepted(self, proxy, noise):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            totals = self.accepted()
            if totals[PROXY_PORT] >= proxy and totals[NOISE_PORT] >= noise:
                return
            time.sleep(0.1)
        sys.exit(f"holders accepted {self.accepted()}, expected {proxy} and {noise}")

    def stop(self):
        for pipe in self.pipes:
            pipe.send(("stop",))
        for pipe, process in zip(self.pipes, self.processes):
            pipe.poll(30)
            process.join(30)


def run_measured(command, shell=False):
    """Runs a process; returns its output, wall ms and CPU ms."""
    start = time.perf_counter()
    process = subprocess.Popen(command, shell=shell, stdout=subprocess.PIPE)
    output = process.stdout.read()
    _, status, usage = os.wait4(process.pid, 0)
    wall = (time.perf_counter() - start) * 1000
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.exit(f"{command} failed with status {process.returncode}")
    cpu = (usage.ru_utime + usage.ru_stime) * 1000
    return output.decode(), wall, cpu


def peak_rss_kib(command):
    """Peak resident memory of a program, through GNU time as a small parent.

    Started straight from this (large) Python process, the program's ru_maxrss
    would carry Python's own peak across fork and exec.
    """
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    report = f"/tmp/quellmor-bench-rss-{os.getpid()}"
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command,
                   stdout=subprocess.DEVNULL, check=True)
    with open(report, encoding="ascii") as text:
        rss = int(text.read().split()[-1])
    os.unlink(report)
    return rss


def plain_line_count():
    """What a line counter without de-duplication sees in /proc/net/tcp{,6}."""
    count = 0
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(path, "rb", buffering=0) as table:
            pending = b""
            while chunk := table.read(65536):
                lines = (pending + chunk).split(b"\n")
                pending = lines.pop()
                for line in lines:
                    fields = line.split()
                    if len(fields) > 3 and fields[3] == b"01" and fields[1][-4:] in (b"0438", b"0C38"):
                        count += 1
    return count


def measure(size, expected, args):
    output = run_measured([args.count_paths, str(args.rounds)])[0]
    rounds = [json.loads(line) for line in output.splitlines()]
    samples = [run_measured([args.sample, "http://127.0.0.1:9"]) for _ in range(args.rounds)]
    pipelines = [run_measured(SS_PIPELINE, shell=True) for _ in range(args.rounds)]
    plain = [plain_line_count() for _ in range(args.rounds)]
    counts = ([r["netlink"] for r in rounds] + [r["proc"] for r in rounds]
              + [json.loads(s[0])["connections"] for s in samples]
              + [int(p[0]) for p in pipelines])
    wrong = [c for c in counts if c != expected]
    return {
        "n": size,
        "netlink_us": statistics.median(r["netlink_us"] for r in rounds),
        "netlink_cpu_us": statistics.median(r["netlink_cpu_us"] for r in rounds),
        "proc_us": statistics.median(r["proc_us"] for r in rounds),
        "proc_cpu_us": statistics.median(r["proc_cpu_us"] for r in rounds),
        # The user part comes from tick sampling, so only the sum over rounds is meaningful.
        "netlink_user": sum(r["netlink_user_us"] for r in rounds)
        / max(1.0, sum(r["netlink_cpu_us"] for r in rounds)),
        "proc_user": sum(r["proc_user_us"] for r in rounds)
        / max(1.0, sum(r["proc_cpu_us"] for r in rounds)),
        "sample_ms": statistics.median(s[1] for s in samples),
        "sample_cpu_ms": statistics.median(s[2] for s in samples),
        "sample_rss_kib": peak_rss_kib([args.sample, "http://127.0.0.1:9"]),
        "ss_ms": statistics.median(p[1] for p in pipelines),
        "ss_cpu_ms": statistics.median(p[2] for p in pipelines),
        "exact": not wrong,
        "wrong": wrong,
        "plain_over": max(plain) - expected,
        "counts": len(counts),
    }


def table(results, churn_rate, args):
    lines = [
        "| N | sock_diag µs (CPU µs; user share) | /proc µs (CPU µs; user share) "
        "| /proc ÷ sock_diag, CPU "
        "| quellmor-sample ms (CPU ms) | ss pipeline ms (CPU ms) | quellmor-sample max RSS KiB "
        "| counts exact | plain /proc line counter, worst over-count |",
        "|---:|---:|---:|---:|---:|---:|---:|:---:|---:|",
    ]
    for r in results:
        ratio = r["proc_cpu_us"] / r["netlink_cpu_us"] if r["netlink_cpu_us"] else float("nan")
        rss = f"{r['sample_rss_kib']:,}" if r["sample_rss_kib"] else "n/a"
        exact = f"yes ({r['counts']}/{r['counts']})" if r["exact"] else f"NO {r['wrong']}"
        lines.append(
            f"| {r['n']:,} | {r['netlink_us']:,.0f} ({r['netlink_cpu_us']:,.0f}; "
            f"{r['netlink_user']:.0%}) | {r['proc_us']:,.0f} ({r['proc_cpu_us']:,.0f}; "
            f"{r['proc_user']:.0%}) | {ratio:.1f}× "
            f"| {r['sample_ms']:.0f} ({r['sample_cpu_ms']:.0f}) | {r['ss_ms']:.0f} ({r['ss_cpu_ms']:.0f}) "
            f"| {rss} | {exact} | {r['plain_over']:+d} |")
    header = (
        f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on Linux "
        f"{platform.release()}, {os.cpu_count()} cores shared with other work "
        f"(load average {os.getloadavg()[0]:.1f} at the end), by `bench/connections_bench.py "
        f"--rounds {args.rounds}`. Medians of {args.rounds} rounds per N; every path counts "
        f"IPv4 and IPv6. Noise held throughout: {NOISE_ESTABLISHED:,} established connections "
        f"on port {NOISE_PORT}, {CLOSE_WAIT_SOCKETS} CLOSE_WAIT and {TIME_WAIT_SOCKETS} fresh "
        f"TIME_WAIT sockets with local port {PROXY_PORT}, and loopback connections opened and "
        f"closed continuously while counting (about {churn_rate:,.0f} per second). "
        "quellmor-sample times include its fixed 100 ms processor window and a refused "
        "connect for the latency; CPU ms is user + system time of the whole process (for the "
        "pipeline: bash, ss and wc).")
    return header + "\n\n" + "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default="build/default")
    parser.add_argument("--sizes", default="0,1000,10000,40000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--output", help="write the Markdown table here too")
    args = parser.parse_args()
    args.count_paths = os.path.join(args.build_dir, "bench", "metrics_count_paths")
    args.sample = os.path.join(args.build_dir, "apps", "quellmor-sample", "quellmor-sample")
    for program in (args.count_paths, args.sample):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the metrics_count_paths and quellmor-sample targets")
    sizes = [int(s) for s in args.sizes.split(",")]

    raise_open_file_limit()
    multiprocessing.set_start_method("fork")
    baseline = int(run_measured(SS_PIPELINE, shell=True)[0])
    fds = 2 * (max(sizes) + NOISE_ESTABLISHED) + CLOSE_WAIT_SOCKETS
    holders = Holders(max(2, math.ceil(fds / FDS_PER_HOLDER) + 1))
    results = []
    churn_rates = []
    try:
        for family in LOOPBACK:
            holders.connect(family, NOISE_PORT, NOISE_ESTABLISHED // 2)
        make_close_wait()
        held = 0
        for index, size in enumerate(sizes):
            added = size - held
            holders.connect(socket.AF_INET, PROXY_PORT, added - added // 2)
            holders.connect(socket.AF_INET6, PROXY_PORT, added // 2)
            held = size
            holders.wait_accepted(size + CLOSE_WAIT_SOCKETS, NOISE_ESTABLISHED)
            make_time_wait(index)
            stop = multiprocessing.Event()
            cycles = multiprocessing.Value("q", 0)
            churner = multiprocessing.Process(target=churn, args=(stop, cycles), daemon=True)
            churner.start()
            time.sleep(0.5)
            started = time.monotonic()
            results.append(measure(size, baseline + size, args))
            stop.set()
            churner.join(30)
            churn_rates.append(cycles.value / (time.monotonic() - started + 0.5))
            print(results[-1], file=sys.stderr)
    finally:
        holders.stop()
    text = table(results, statistics.median(churn_rates), args)
    print(text)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            out.write("# Connection count: sock_diag, /proc and ss\n\n" + text)


if __name__ == "__main__":
    main()
