#!/usr/bin/env python3
"""Measures what an agent binary costs a node: its file size, the shared
libraries it needs, and its memory once it is in steady state.

Each binary runs against the local control center on 127.0.0.1, once over
HTTP and once over HTTPS (a throwaway CA made with the openssl command), with
a one-second heartbeat. After the given number of heartbeats the agent's
/proc/PID/status (VmRSS, VmHWM) and /proc/PID/smaps_rollup (Private_Clean +
Private_Dirty) are read, and a Markdown table is written. Run by hand:

  bench/memory_bench.py build/default/apps/quellmor/quellmor build/lean/apps/quellmor/quellmor
"""

import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

from control_center import HEARTBEAT_PATH, ControlCenter  # noqa: E402
from footprint_bench import Process  # noqa: E402
from harness import TestPki  # noqa: E402

WAIT_PER_HEARTBEAT = 5.0


def needed_libraries(binary: str) -> str:
    dynamic = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, timeout=30).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
    return ", ".join(needed) if needed else "none (static)"


def stripped_size(binary: str, directory: str) -> int:
    copy = os.path.join(directory, "stripped")
    subprocess.run(["strip", "-o", copy, binary], check=True, timeout=60)
    return os.path.getsize(copy)


def measure(binary: str, center: ControlCenter, ca: str, heartbeats: int) -> dict:
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "SSL_CERT_FILE": ca}
    args = [binary, "-control-url", center.url, "-node-id", "bench-node", "-node-secret",
            "bench-FAKE-secret", "-interval", "1"]
    before = len(center.requests(HEARTBEAT_PATH))
    with subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as agent:
        try:
            center.wait_requests(before + heartbeats, HEARTBEAT_PATH, timeout=WAIT_PER_HEARTBEAT * (heartbeats + 1))
            if agent.poll() is not None:
                raise RuntimeError(f"{binary}: ended against {center.url}")
            return Process(agent.pid).sample()
        finally:
            agent.terminate()
            agent.communicate(timeout=10)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+", help="agent executables to compare")
    parser.add_argument("--heartbeats", type=int, default=10, help="heartbeats before reading (default 10)")
    options = parser.parse_args()

    rows = []
    with tempfile.TemporaryDirectory() as directory:
        pki = TestPki(directory)
        plain = ControlCenter()
        secure = ControlCenter(tls_cert=pki.cert, tls_key=pki.key)
        plain.start()
        secure.start()
        try:
            for binary in options.binaries:
                http = measure(binary, plain, pki.ca, options.heartbeats)
                https = measure(binary, secure, pki.ca, options.heartbeats)
                rows.append((binary, os.path.getsize(binary), stripped_size(binary, directory),
                             needed_libraries(binary), http, https))
        finally:
            plain.stop()
            secure.stop()

    mib = lambda kib: f"{kib / 1024:.1f}"  # noqa: E731
    print(f"Measured {datetime.date.today().isoformat()} on {os.uname().machine}, "
          f"after {options.heartbeats} heartbeats at 1 s; memory in MiB.\n")
    print("| Binary | Size | Stripped | Needed libraries | HTTP VmRSS / VmHWM / private | "
          "HTTPS VmRSS / VmHWM / private |")
    print("|---|---|---|---|---|---|")
    for binary, size, stripped, needed, http, https in rows:
        print(f"| `{os.path.relpath(binary)}` | {mib(size // 1024)} | {mib(stripped // 1024)} | {needed} | "
              f"{mib(http['rss'])} / {mib(http['hwm'])} / {mib(http['private'])} | "
              f"{mib(https['rss'])} / {mib(https['hwm'])} / {mib(https['private'])} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
