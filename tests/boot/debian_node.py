#!/usr/bin/env python3
"""Boots a Debian 12 node with systemd (x86-64) under qemu-system-x86_64 and
checks the agent's Debian package on it against a control center on this
namespace's loopback:

  install     dpkg -i: the unit is enabled; with the configuration written to
              /etc/quellmor/quellmor.json and the unit restarted, it is
              active, the agent registers and sends heartbeats; the unit's
              exposure (systemd-analyze security) is 2.5 or lower
  sock_diag   N connections to port 3128 inside the unit's sandbox give N;
              the kernel loaded tcp_diag on the agent's own request, so
              sock_diag answered it
  proc        the same with netlink taken from the unit (a drop-in): the
              /proc fallback counts, M connections give M
  metrics     interface traffic and latency are real values
  stop        systemctl stop: the agent's shutdown line in the journal, result
              success, exit status 0; start and restart likewise
  RESTART under systemd
              the control center answers a heartbeat with RESTART: one new
              registration, the copy is the unit's main process (the old one
              gone), the unit never left active (no restart counted, no
              failure, same activation time) and the copy sends heartbeats
              and pings the watchdog
  watchdog    the agent stopped by SIGSTOP: systemd's watchdog, at the time
              the agent asked for, ends it and a new agent registers
  upgrade     dpkg -i of a newer version while the agent runs: the edited
              configuration kept, the service restarted, the running agent
              is the new file
  purge       dpkg -r stops and removes the agent, keeps the configuration;
              dpkg -P removes it

Run inside a network namespace of its own (tests/boot/step.sh does, under ctest).
Ends with a line "N passed, N failed".
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bootlib  # noqa: E402
from bootlib import HEARTBEAT_PATH, REGISTER_PATH, ControlCenter, Cpio, Guest  # noqa: E402
from log_messages import AGENT_SHUTTING_DOWN  # noqa: E402
from waiting import wait_until  # noqa: E402

NODE_ID = "boot-debian"
FAKE_SECRET = "boot-FAKE-node-secret-2c8e"
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "ext4", "crc32c_generic"]

INIT = """\
#!/bin/sh
# Mounts the node's disk and hands over to its systemd.
mkdir -p /proc /sys /dev /root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do
    insmod "/modules/$module" || echo "insmod $module failed"
done </modules/order
tries=0
while [ ! -b /dev/vda ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
mount -t ext4 -o rw /dev/vda /root || { echo "initramfs: no root"; exec sh; }
umount /proc /sys
mount --move /dev /root/dev
exec switch_root /root /sbin/init
"""


def build_initramfs(path: str, busybox: str, kernel: str) -> None:
    cpio = Cpio()
    cpio.folder("dev")
    cpio.char_device("dev/console", 5, 1)
    cpio.copy("bin/busybox", busybox, 0o755)
    for applet in ("sh", "mount", "umount", "mkdir", "insmod", "sleep", "switch_root"):
        cpio.symlink(f"bin/{applet}", "busybox")
    cpio.file("init", INIT.encode(), 0o755)
    order = bootlib.modules_in_order(os.path.join(kernel, "lib", "modules"), INITRAMFS_MODULES)
    for module in order:
        cpio.copy(f"modules/{os.path.basename(module)}", module, 0o644)
    cpio.file("modules/order", "".join(os.path.basename(m) + "\n" for m in order).encode())
    cpio.write_gzip(path)


def newer_package(deb: str, folder: str) -> tuple:
    """The same package under a higher version: what an upgrade installs."""
    unpacked = os.path.join(folder, "unpacked")
    subprocess.run(["dpkg-deb", "-R", deb, unpacked], check=True)
    control_path = os.path.join(unpacked, "DEBIAN", "control")
    with open(control_path) as f:
        control = f.read().splitlines()
    version = ""
    for index, line in enumerate(control):
        if line.startswith("Version: "):
            version = line.split(": ", 1)[1] + "+boot1"
            control[index] = f"Version: {version}"
    with open(control_path, "w") as f:
        f.write("\n".join(control) + "\n")
    newer = os.path.join(folder, "quellmor-newer.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", unpacked, newer], check=True,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(unpacked)
    return newer, version


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deb", required=True, help="the agent's Debian package")
    parser.add_argument("--image", required=True, help="the node's disk (scripts/boot-debian-image.sh)")
    parser.add_argument("--kernel", required=True, help="the unpacked linux-image package")
    parser.add_argument("--busybox", required=True, help="a static x86-64 busybox")
    parser.add_argument("--memory", default="512", help="the node's memory in MiB (default 512)")
    parser.add_argument("--work", help="work folder (default: a temporary one, removed)")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    options = parser.parse_args()

    bootlib.loopback_up()
    work = bootlib.work_folder(options.work, "quellmor-boot-debian.")
    payload = os.path.join(work, "payload")
    shutil.rmtree(payload, ignore_errors=True)
    os.makedirs(payload)
    shutil.copy(options.deb, os.path.join(payload, "quellmor.deb"))
    newer, newer_version = newer_package(options.deb, payload)
    # The test's own tools in the guest: BusyBox's nc holds many connections.
    shutil.copy(options.busybox, os.path.join(payload, "busybox"))
    payload_disk = os.path.join(work, "payload.ext4")
    if os.path.exists(payload_disk):
        os.remove(payload_disk)
    subprocess.run(["mkfs.ext4", "-q", "-d", payload, payload_disk, "64M"], check=True,
                   stdout=subprocess.DEVNULL)

    initrd = os.path.join(work, "initramfs.cpio.gz")
    build_initramfs(initrd, options.busybox, options.kernel)

    center, config = bootlib.node_center(work, NODE_ID, FAKE_SECRET)
    guest = Guest([
        # One processor: the arm64 node emulates the other beside it.
        options.qemu, "-M", "pc", "-accel", "tcg", "-smp", "1", "-m", f"{options.memory}M",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-chardev", f"file,id=console,path={os.path.join(work, 'console.log')}",
        "-serial", "chardev:console",
        "-chardev", "stdio,id=shell,signal=off", "-serial", "chardev:shell",
        "-kernel", bootlib.kernel_image(options.kernel), "-initrd", initrd,
        "-append", "console=ttyS0 panic=-1 systemd.show_status=1",
        "-drive", f"file={options.image},if=virtio,format=raw,snapshot=on",
        "-drive", f"file={payload_disk},if=virtio,format=raw,readonly=on",
        "-netdev", "user,id=net0,net=10.0.2.0/24", "-device", "virtio-net-pci,netdev=net0",
    ], os.path.join(work, "shell.log"), os.path.join(work, "console.log"))

    checks = bootlib.Checks()
    figures = {"newer": newer_version}
    secret_in_journal = False
    try:
        guest.start()
        ok = checks.run("boot", lambda: check_boot(guest, figures))
        ok = ok and checks.run("install", lambda: check_install(guest, center, config, figures))
        if ok:
            checks.run("sock_diag", lambda: check_connections(guest, center, 4, netlink=True))
            checks.run("proc", lambda: check_connections(guest, center, 2, netlink=False))
            checks.run("metrics", lambda: check_metrics(center))
            checks.run("stop", lambda: check_stop_restart(guest, center))
            checks.run("RESTART under systemd", lambda: check_restart_command(guest, center, figures))
            checks.run("watchdog", lambda: check_watchdog(guest, center, figures))
            ok = checks.run("upgrade", lambda: check_upgrade(guest, center, config, figures))
            checks.run("purge", lambda: check_purge(guest))
        secret_in_journal = guest.run(f"journalctl -q --no-pager | grep -c -- '{FAKE_SECRET[:8]}''{FAKE_SECRET[8:]}'; true",
                                      timeout=60).strip() != "0"
        guest.send("systemctl poweroff")
        guest.wait_exit(60)
    except AssertionError as failure:
        checks.fail("poweroff", failure)
    finally:
        guest.kill()
        center.stop()

    if FAKE_SECRET in guest.console() or secret_in_journal:
        checks.fail("no secret in the journal or on the console", "the node secret was logged")
    figures.pop("newer")
    return checks.report("Debian node", figures, work, options.work)


def check_boot(guest: Guest, figures: dict) -> None:
    guest.wait_shell(240)
    figures["boot to the test's shell, wall seconds"] = f"{guest.elapsed():.1f}"
    guest.run("mkdir -p /mnt/host && mount -o ro /dev/vdb /mnt/host")
    guest.run("systemctl is-system-running --wait >/dev/null; true", timeout=120)
    figures["boot to running, wall seconds"] = f"{guest.elapsed():.1f}"
    figures["systemd-analyze"] = guest.run("systemd-analyze time | head -n 1").strip()


def unit(guest: Guest, *properties: str) -> dict:
    shown = guest.run("systemctl show quellmor -p " + ",".join(properties))
    return dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)


def check_install(guest: Guest, center: ControlCenter, config: dict, figures: dict) -> None:
    guest.run("dpkg -i /mnt/host/quellmor.deb", timeout=120)
    enabled = guest.run("systemctl is-enabled quellmor").strip()
    assert enabled == "enabled", f"after install the unit is {enabled}"
    # The agent has not sampled yet: nothing has asked for sock_diag.
    modules = guest.run("cut -d ' ' -f 1 /proc/modules").split()
    assert "tcp_diag" not in modules, "tcp_diag is loaded before the agent ran"
    text = json.dumps(config).replace("'", "")
    guest.run(f"echo '{text}' >/etc/quellmor/quellmor.json && systemctl restart quellmor")
    registration = center.wait_requests(1, REGISTER_PATH, 60)[0].json()
    assert registration["node_id"] == NODE_ID, registration
    center.wait_requests(2, HEARTBEAT_PATH, 30)
    state = unit(guest, "ActiveState", "SubState", "MainPID")
    assert state["ActiveState"] == "active" and state["SubState"] == "running", state
    exposure = guest.run("systemd-analyze security quellmor.service 2>&1 | tail -n 1")
    figures["systemd-analyze security"] = exposure.strip()
    level = re.search(r"exposure level for quellmor.service: ([\d.]+)", exposure)
    assert level and float(level.group(1)) <= 2.5, f"the unit's exposure: {exposure.strip()}"
    figures["agent on the Debian node, VmRSS/VmHWM"] = guest.run(
        f"grep -E '^(VmRSS|VmHWM)' /proc/{state['MainPID']}/status | tr -s ' \\t' ' ' | tr '\\n' ' '").strip()


def check_connections(guest: Guest, center: ControlCenter, count: int, netlink: bool) -> None:
    dropin = "/run/systemd/system/quellmor.service.d/no-netlink.conf"
    if not netlink:
        # Netlink taken away: only the /proc table is left to count with.
        guest.run(f"mkdir -p {os.path.dirname(dropin)} && printf '[Service]\\nRestrictAddressFamilies=\\n"
                  f"RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\\n' >{dropin} && "
                  "systemctl daemon-reload && systemctl restart quellmor")
        center.wait_requests(len(center.requests(HEARTBEAT_PATH)) + 1, HEARTBEAT_PATH, 30)
    bb = "/mnt/host/busybox"
    guest.run(f"{bb} nc -ll -p 3128 -e {bb} cat </dev/null >/dev/null 2>&1 &")
    guest.run(f"for i in $(seq {count}); do sleep 600 | {bb} nc 127.0.0.1 3128 >/dev/null 2>&1 & done; sleep 1")
    table = guest.run("ss -Htn state established '( sport = :3128 )' | wc -l").strip()
    assert table == str(count), f"ss shows {table} connections on 3128, {count} opened"
    counted = bootlib.connections_in_next_heartbeat(center, 30)
    guest.run("pkill -f 'busybox nc'; pkill -x sleep; true")
    if netlink:
        modules = guest.run("cut -d ' ' -f 1 /proc/modules").split()
        assert "tcp_diag" in modules, "tcp_diag was never asked for: sock_diag did not count"
    else:
        guest.run(f"rm -f {dropin} && systemctl daemon-reload && systemctl restart quellmor")
    assert counted == count, f"heartbeat reports {counted} connections, the node has {count}"


def check_metrics(center: ControlCenter) -> None:
    metrics = center.requests(HEARTBEAT_PATH)[-1].json()["metrics"]
    assert metrics["bytes_in"] > 0 and metrics["bytes_out"] > 0, metrics
    assert metrics["latency_ms"] >= 0, metrics
    assert 0 <= metrics["cpu_usage"] <= 100 and 0 < metrics["mem_usage"] < 100, metrics


def shutting_down_lines(guest: Guest) -> int:
    return int(guest.run(f"journalctl -q -u quellmor --no-pager | grep -c '{AGENT_SHUTTING_DOWN}'; true").strip()
               or 0)


def settled(center: ControlCenter) -> None:
    """Waits for two heartbeats: the agent stops on a signal only once it is
    past registration and has subscribed to it (before, a SIGTERM ends it by
    the default action, which systemd counts as a clean stop too)."""
    center.wait_requests(len(center.requests(HEARTBEAT_PATH)) + 2, HEARTBEAT_PATH, 30)


def check_stop_restart(guest: Guest, center: ControlCenter) -> None:
    settled(center)
    before = shutting_down_lines(guest)
    guest.run("systemctl stop quellmor", timeout=60)
    state = unit(guest, "ActiveState", "Result", "ExecMainStatus")
    assert state == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}, state
    assert shutting_down_lines(guest) == before + 1, f"no {AGENT_SHUTTING_DOWN!r} in the journal after stop"
    registrations = len(center.requests(REGISTER_PATH))
    guest.run("systemctl start quellmor")
    center.wait_requests(registrations + 1, REGISTER_PATH, 30)
    settled(center)
    old = unit(guest, "MainPID")["MainPID"]
    guest.run("systemctl restart quellmor", timeout=60)
    center.wait_requests(registrations + 2, REGISTER_PATH, 30)
    state = unit(guest, "ActiveState", "MainPID", "NRestarts")
    assert state["ActiveState"] == "active" and state["MainPID"] != old, state
    assert shutting_down_lines(guest) == before + 2, f"no {AGENT_SHUTTING_DOWN!r} in the journal after restart"


def check_restart_command(guest: Guest, center: ControlCenter, figures: dict) -> None:
    settled(center)
    watched = "MainPID", "NRestarts", "ActiveEnterTimestamp", "InvocationID", "WatchdogTimestampMonotonic"
    before = unit(guest, *watched)
    since = guest.run("date +%s").strip()
    registrations = len(center.requests(REGISTER_PATH))
    center.queue_command(NODE_ID, "RESTART")
    asked = time.monotonic()
    center.wait_requests(registrations + 1, REGISTER_PATH, 30)
    figures["RESTART command to the copy's registration, seconds"] = f"{time.monotonic() - asked:.1f}"
    # Heartbeats for longer than RestartSec: a restart by systemd would have
    # registered a second agent by then.
    center.wait_requests(len(center.requests(HEARTBEAT_PATH)) + 8, HEARTBEAT_PATH, 30)
    assert len(center.requests(REGISTER_PATH)) == registrations + 1, "more than one new registration"
    after = unit(guest, *watched, "ActiveState", "SubState")
    assert after["MainPID"] not in ("0", before["MainPID"]), f"main process {before['MainPID']} -> {after['MainPID']}"
    agents = guest.run("pgrep -x quellmor; true").split()
    assert agents == [after["MainPID"]], f"agents {agents}, main process {after['MainPID']}"
    gone = guest.run(f"test -e /proc/{before['MainPID']} && echo alive || echo gone").strip()
    assert gone == "gone", f"the old agent {before['MainPID']} is still there"
    assert (after["ActiveState"], after["SubState"]) == ("active", "running"), after
    for name in ("NRestarts", "ActiveEnterTimestamp", "InvocationID"):
        assert after[name] == before[name], f"{name}: {before[name]} -> {after[name]}"
    journal = guest.run(f"journalctl -q -o cat --no-pager --since @{since} -u quellmor; true")
    for sign in ("Scheduled restart", "failed", "Failed with result", "Main process exited",
                 "Deactivated", "Stopping", "Refusing", "does not belong"):
        assert sign not in journal, f"\"{sign}\" in the unit's journal:\n{journal}"
    # The copy pings the watchdog: only the main process may, and the old
    # one is gone.
    pinged = after["WatchdogTimestampMonotonic"]
    wait_until(lambda: unit(guest, "WatchdogTimestampMonotonic")["WatchdogTimestampMonotonic"] != pinged, 20,
               "the copy's first watchdog ping", interval=1)


def check_watchdog(guest: Guest, center: ControlCenter, figures: dict) -> None:
    settled(center)
    state = unit(guest, "MainPID", "NRestarts", "WatchdogUSec")
    # interval 1 s, time limit 5 s: 2 x (1 + 5 + 4) + 10 = 30 s, asked for at READY=1.
    assert state["WatchdogUSec"] in ("30s", "30000000"), f"watchdog time {state['WatchdogUSec']}"
    registrations = len(center.requests(REGISTER_PATH))
    guest.run(f"kill -STOP {state['MainPID']}")
    stopped = time.monotonic()
    center.wait_requests(registrations + 1, REGISTER_PATH, 60)
    figures["SIGSTOP to the new agent's registration, seconds"] = f"{time.monotonic() - stopped:.0f}"
    after = unit(guest, "MainPID", "NRestarts", "ActiveState")
    assert after["MainPID"] != state["MainPID"] and int(after["NRestarts"]) == int(state["NRestarts"]) + 1, after
    journal = guest.run("journalctl -q -u quellmor --no-pager | grep -c 'Watchdog timeout'; true").strip()
    assert journal != "0", "systemd logged no watchdog timeout"


def check_upgrade(guest: Guest, center: ControlCenter, config: dict, figures: dict) -> None:
    settled(center)
    old = unit(guest, "MainPID")["MainPID"]
    registrations = len(center.requests(REGISTER_PATH))
    guest.run("dpkg -i /mnt/host/quellmor-newer.deb", timeout=120)
    version = guest.run("dpkg-query -W -f '${Version}' quellmor").strip()
    assert version == figures["newer"], version
    center.wait_requests(registrations + 1, REGISTER_PATH, 30)
    state = unit(guest, "ActiveState", "MainPID")
    assert state["ActiveState"] == "active" and state["MainPID"] != old, state
    # Only the setting, never the file: the file holds the secret.
    kept = guest.run("grep -c '\"control_url\": \"http://10.0.2.2:' /etc/quellmor/quellmor.json; true")
    assert kept.strip() == "1", "the edited configuration was replaced"
    # The running agent is the file now installed, not the one replaced.
    same = guest.run(f"stat -L -c %i /proc/{state['MainPID']}/exe; stat -c %i /usr/bin/quellmor").split()
    assert len(same) == 2 and same[0] == same[1], f"running file {same}"


def check_purge(guest: Guest) -> None:
    guest.run("dpkg -r quellmor", timeout=120)
    gone = guest.run("test ! -e /usr/bin/quellmor && ! pgrep -x quellmor && echo gone").strip()
    assert gone == "gone", "the agent is still there after dpkg -r"
    guest.run("test -f /etc/quellmor/quellmor.json")
    guest.run("dpkg -P quellmor", timeout=120)
    guest.run("test ! -e /etc/quellmor/quellmor.json")
    status = guest.run("dpkg-query -W -f '${db:Status-Status}' quellmor 2>/dev/null; true").strip()
    assert status in ("", "not-installed"), status


if __name__ == "__main__":
    sys.exit(main())
