#!/usr/bin/env python3
"""The lean agent on each TLS library, side by side: what each costs a small
node and how each behaves.

For each agent (--build NAME=PATH, repeated) it gives

  * the stripped size of the binary,
  * VmData, VmRSS and VmHWM after 20 heartbeats over HTTPS (1 s apart,
    against tools/control_center.py with a throwaway EC P-256 CA), trusting
    that CA alone, and VmRSS when the system's CA bundle
    (/etc/ssl/certs/ca-certificates.crt) is trusted as well, as on a node
    that keeps the default roots,
  * the protocol version the control center saw,
  * whether the server name was sent for a host name and for an address,
  * the `error` of the registration line (https://localhost:PORT) against a
    certificate of another CA and against one for another name (what the log
    shows the operator).

  bench/tls_bench.py --build "mbed TLS=build/lean/apps/quellmor/quellmor" \\
      --build "OpenSSL=build/lean-openssl/apps/quellmor/quellmor"

About a minute per agent.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import footprint_bench as fb  # noqa: E402
from footprint_bench import STEADY_BEATS, Run, mib  # noqa: E402
from control_center import REGISTER_PATH, ControlCenter  # noqa: E402
from harness import clean_env, parse_entries  # noqa: E402


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class TrustingAlso:
    """The test PKI with another CA file in its place."""

    def __init__(self, pki, ca: str):
        self.cert, self.key, self.ca = pki.cert, pki.key, ca


def registration(binary: str, work: str, url: str, ca: str) -> tuple:
    """(outcome message, error field) of one registration attempt."""
    args = [binary, "-control-url", url, "-node-id", "tls-bench", "-node-secret", "tls-bench-FAKE-secret",
            "-interval", "3600", "-timeout", "5"]
    agent = subprocess.Popen(args, env=clean_env(work, {"SSL_CERT_FILE": ca}), cwd=work,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = []
    try:
        for raw in agent.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            lines.append(line)
            if "register request failed" in line or "node registered successfully" in line:
                break
    finally:
        agent.terminate()
        try:
            agent.wait(10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait(10)
    for entry in parse_entries(lines):
        if entry.message in ("register request failed", "node registered successfully"):
            return entry.message, dict(entry.member_pairs).get("error", "")
    return "no outcome", ""


def measure(name: str, binary: str, work: str, pki) -> dict:
    row = {"name": name, "size": fb.stripped_size(binary)}
    run = Run(binary, True, work, pki, 5, "localhost")
    try:
        run.wait_beats(STEADY_BEATS)
        row.update(run.proc.sample())
        row["version"] = run.center.requests()[-1].tls_version
        row["sni_name"] = run.center.requests()[0].server_name
    finally:
        run.stop()
    bundle = os.path.join(work, "bundle.pem")
    with open(bundle, "wb") as out:
        for part in (SYSTEM_BUNDLE, pki.ca):
            with open(part, "rb") as f:
                out.write(f.read())
    run = Run(binary, True, work, TrustingAlso(pki, bundle), 5, "localhost")
    try:
        run.wait_beats(STEADY_BEATS)
        row["bundle"] = run.proc.sample()
    finally:
        run.stop()
    center = ControlCenter(tls_cert=pki.cert, tls_key=pki.key).start()
    try:
        row["address"] = registration(binary, work, center.url, pki.ca)
        requests = center.requests(REGISTER_PATH)
        row["sni_address"] = requests[-1].server_name if requests else "-"
    finally:
        center.stop()
    other_ca = os.path.join(work, "other-ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", os.path.join(work, "other-ca.key"), "-out", other_ca, "-days", "2",
                    "-subj", "/CN=another CA"], check=True, capture_output=True, timeout=30)
    for key, cert, keyfile, ca in (("untrusted", pki.cert, pki.key, other_ca),
                                   ("wrong name", pki.other_cert, pki.other_key, pki.ca)):
        center = ControlCenter(tls_cert=cert, tls_key=keyfile).start()
        try:
            row[key] = registration(binary, work, center.url.replace("127.0.0.1", "localhost"), ca)
        finally:
            center.stop()
    return row


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", action="append", required=True, metavar="NAME=PATH")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quellmor-tls-")
    rows = []
    try:
        pki = fb.TestPki(work)
        for build in options.build:
            name, binary = build.split("=", 1)
            print(f"{name} ...", flush=True)
            rows.append(measure(name, os.path.abspath(binary), work, pki))
    finally:
        shutil.rmtree(work, True)
    print(f"\nMeasured {fb.machine()}.\n")
    print(f"| TLS library | Stripped MiB | HTTPS after {STEADY_BEATS} heartbeats: VmData / VmRSS / VmHWM MiB "
          "| VmData / VmRSS with the system's CA bundle too | Version seen | Server name sent for localhost "
          "| https://127.0.0.1 (certificate naming the address): outcome, server name sent "
          "| Untrusted CA: error | Wrong name: error |")
    print("|---|---:|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['name']} | {r['size'] / (1 << 20):.2f} | {mib(r['data'])} / {mib(r['rss'])} / {mib(r['hwm'])} "
              f"| {mib(r['bundle']['data'])} / {mib(r['bundle']['rss'])} | {r['version']} | {r['sni_name']} "
              f"| {r['address'][1] or r['address'][0]}, {r['sni_address']} "
              f"| {r['untrusted'][1] or r['untrusted'][0]} "
              f"| {r['wrong name'][1] or r['wrong name'][0]} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
