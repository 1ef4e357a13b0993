#!/usr/bin/env python3
"""How much of its stack each of the agent's threads has used, after the
deepest paths the agent has: TLS handshakes, a warn line with its stack
trace, large and deeply nested JSON answers.

A thread's stack is an anonymous mapping that the kernel fills with zero
pages only where the thread writes: the pages resident in it (Rss in
/proc/PID/smaps) are its high-water mark, to the page, whatever the thread
has given back since. This is the pattern-fill method done by the kernel,
and it measures the agent as built, with no code of its own.

The agent runs against tools/control_center.py over HTTPS (or plain HTTP),
with 1 s heartbeats, through the phases of footprint_bench.py. After each
phase every thread stack (a writable anonymous mapping just above a guard
mapping) is listed with its size and the bytes touched in it; the one a
live thread's stack pointer lies in is named after that thread. The
heartbeat thread is the long-lived one; the others are the resolvers that
come and go (the C library keeps their stacks for reuse, so their mapping
shows the deepest use of any of them).

  bench/stack_bench.py --binary build/default/apps/quellmor/quellmor

Needs to read /proc/PID/task/*/syscall (root, or the agent's user with
ptrace allowed).
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import footprint_bench as fb  # noqa: E402
from footprint_bench import HOSTILE_PHASE_BEATS, STEADY_BEATS, Response, Run  # noqa: E402


def mappings(pid: int) -> list:
    """(start, end, perms, is_anonymous, rss_kib) per mapping, in address order."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5 and ":" in fields[3]:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                current = {"start": start, "end": end, "perms": fields[1],
                           "anonymous": len(fields) == 5, "rss": 0}
                out.append(current)
            elif fields[0] == "Rss:" and current is not None:
                current["rss"] = int(fields[1])
    return out


def stack_pointers(pid: int) -> dict:
    """Thread id -> stack pointer, for the threads waiting in a system call."""
    pointers = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        if len(fields) >= 3 and fields[0] not in ("running", "-1"):
            pointers[int(tid)] = int(fields[-2], 16)
    return pointers


def thread_stacks(pid: int) -> list:
    """Each thread stack: size and touched KiB, and the live thread in it."""
    maps = mappings(pid)
    pointers = stack_pointers(pid)
    stacks = []
    for below, mapping in zip(maps, maps[1:]):
        if not (mapping["anonymous"] and mapping["perms"].startswith("rw")):
            continue
        if not (below["anonymous"] and below["perms"].startswith("---") and below["end"] == mapping["start"]):
            continue
        live = [tid for tid, sp in pointers.items() if mapping["start"] <= sp < mapping["end"]]
        stacks.append({"start": mapping["start"], "size": (mapping["end"] - mapping["start"]) // 1024,
                       "touched": mapping["rss"],
                       "threads": live})
    return stacks


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(fb.SOURCE_DIR, "build/default/apps/quellmor/quellmor"))
    parser.add_argument("--transport", default="https", choices=["http", "https"])
    parser.add_argument("--host", default="localhost",
                        help="the control center's host name in the agent's URL (default localhost). A name "
                             "of this machine's /etc/hosts other than localhost (which libcurl answers itself) "
                             "sends every exchange through libcurl's resolver thread too; 127.0.0.1 resolves "
                             "nothing")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quellmor-stack-")
    answers = [("first warn (one 503 answer)", Response(status=503))]
    answers += [a for a in fb.hostile_answers() if not a[0].startswith(("20 MiB", "gzip bomb", "dripping"))]
    try:
        pki = fb.TestPki(work)
        if options.host not in ("127.0.0.1", "localhost"):
            pki.cert, pki.key = pki._server("named", f"subjectAltName=DNS:{options.host}")
        run = Run(options.binary, options.transport == "https", work, pki, 5, options.host)
        try:
            run.wait_beats(3)
            print(f"{fb.machine()}; agent {os.path.abspath(options.binary)}, {options.transport.upper()}")
            print("| After | Stacks: size KiB / touched KiB | VmData KiB |\n|---|---|---:|")
            phases = [("steady state", None, STEADY_BEATS)] + [(n, a, HOSTILE_PHASE_BEATS) for n, a in answers]
            deepest = {}
            heartbeat = set()
            seen = {}
            for name, answer, beats in phases:
                row = run.phase(name, answer, beats)
                stacks = thread_stacks(run.agent.pid)
                cells = []
                for s in stacks:
                    # Only the heartbeat thread lives from one phase to the
                    # next: a thread found in the same stack twice is it.
                    for tid in s["threads"]:
                        if seen.get(tid) == s["start"]:
                            heartbeat.add(s["start"])
                        seen[tid] = s["start"]
                for s in stacks:
                    role = "heartbeat" if s["start"] in heartbeat else "resolver (stack reused)"
                    deepest[s["start"]] = (s["size"], max(deepest.get(s["start"], (0, 0))[1], s["touched"]))
                    cells.append(f"{s['size']} / {s['touched']} ({role})")
                print(f"| {name} | {'; '.join(cells)} | {row['data']} |", flush=True)
            print("\nDeepest use, KiB (page-granular, including the thread's control block and TLS):")
            for start, (size, touched) in sorted(deepest.items(), key=lambda item: item[0] not in heartbeat):
                role = "heartbeat" if start in heartbeat else "resolver (stack reused)"
                print(f"  {role}: {touched} of {size}")
        finally:
            run.stop()
    finally:
        shutil.rmtree(work, True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
