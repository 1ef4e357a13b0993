#!/usr/bin/env python3
"""Boots an arm64 node made the way a Buildroot image is (a kernel, BusyBox
init with syslogd, the package's S95quellmor and the node's own S99vendaro)
under qemu-system-aarch64 and checks the static agent on it against a control
center on this namespace's loopback:

  boot        S95quellmor starts the agent; it registers and sends heartbeats
  proc        N connections on port 1080, counted without sock_diag (the diag
              modules not loaded, and not loadable on demand)
  sock_diag   M connections, counted with inet_diag and tcp_diag loaded
  restart     a RESTART runs S99vendaro: one new registration, the old
              process gone, one agent left
  heartbeats  the new agent sends at least --heartbeats heartbeats
  memory      its VmRSS, VmHWM, VmData and private memory on the node
  poweroff    the agent's shutdown line reaches syslog; the node powers off

Run inside a network namespace of its own (tests/boot/step.sh does, under ctest).
Ends with a line "N passed, N failed".
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bootlib  # noqa: E402
from bootlib import HEARTBEAT_PATH, REGISTER_PATH, ControlCenter, Cpio, Guest, log  # noqa: E402
from log_messages import AGENT_SHUTTING_DOWN, SERVICE_RESTART  # noqa: E402

NODE_ID = "boot-arm64"
# Obviously fake: the secret must never show up in what the node logs.
FAKE_SECRET = "boot-FAKE-node-secret-51d0"
HERE = os.path.dirname(os.path.abspath(__file__))

# Loaded at boot: the virtio transport, the network card and the 9p share.
BOOT_MODULES = ["virtio_mmio", "virtio_net", "9pnet_virtio", "9p"]
# Loaded by the test, half-way: sock_diag's TCP reader.
DIAG_MODULES = ["inet_diag", "tcp_diag"]
# Heartbeats (a second apart) in which a second registration after a RESTART
# would show.
SETTLE_HEARTBEATS = 3

INITTAB = """\
::sysinit:/etc/init.d/rcS
::respawn:-/bin/sh
::shutdown:/etc/init.d/rcK
::shutdown:/bin/umount -a -r
"""

RCS = """\
#!/bin/sh
# What Buildroot's skeleton and fstab do, then every S?? script in order.
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /var/log /tmp
ln -sfn /run /var/run
hostname node-arm64
while read -r module; do
    insmod "/lib/modules-boot/$module" || echo "insmod $module failed"
done </lib/modules-boot/order
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
# The agent comes from the host, read-only, and sits where the package puts it.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose host /mnt/host
mount --bind /mnt/host/quellmor /usr/bin/quellmor
echo "node: booted in $(cut -d ' ' -f 1 /proc/uptime) s"
for script in /etc/init.d/S??*; do
    "$script" start
done
echo "node: init scripts done"
"""

RCK = """\
#!/bin/sh
for script in $(ls -r /etc/init.d/S??*); do
    "$script" stop
done
echo "node: syslog at stop:"
grep -e 'quellmor' -e 'vendaro' /var/log/messages | tail -n 5 | sed 's/^/node-syslog: /'
"""

SYSLOGD = """\
#!/bin/sh
case "$1" in
start) syslogd -O /var/log/messages ;;
stop) killall syslogd ;;
esac
"""

# The node's own service script, standing for the vendor's: its restart
# restarts the agent through the package's script.
VENDARO = """\
#!/bin/sh
case "$1" in
start | stop) ;;
restart)
    logger -t vendaro "node service restart"
    /etc/init.d/S95quellmor restart
    ;;
*)
    echo "Usage: $0 {start|stop|restart}"
    exit 1
    ;;
esac
"""

# Buildroot's BusyBox has nohup; Debian's busybox-static does not. The agent
# runs the node's script through it.
NOHUP = """\
#!/bin/sh
trap '' HUP
exec "$@"
"""


def build_initramfs(path: str, busybox: str, kernel: str, config: dict) -> None:
    cpio = Cpio()
    for folder in ("bin", "sbin", "usr/bin", "usr/sbin", "proc", "sys", "dev", "run", "tmp",
                   "mnt/host", "var", "root", "etc/quellmor"):
        cpio.folder(folder)
    cpio.char_device("dev/console", 5, 1)
    cpio.copy("bin/busybox", busybox, 0o755)
    cpio.symlink("bin/sh", "busybox")
    cpio.symlink("sbin/init", "../bin/busybox")
    cpio.file("etc/inittab", INITTAB.encode())
    cpio.file("etc/profile", b"stty -echo 2>/dev/null\nexport PS1='# '\n")
    cpio.file("etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    cpio.file("etc/group", b"root:x:0:\n")
    cpio.file("etc/init.d/rcS", RCS.encode(), 0o755)
    cpio.file("etc/init.d/rcK", RCK.encode(), 0o755)
    cpio.file("etc/init.d/S01syslogd", SYSLOGD.encode(), 0o755)
    cpio.copy("etc/init.d/S95quellmor",
              os.path.join(bootlib.SOURCE_DIR, "packaging/buildroot/package/quellmor/S95quellmor"), 0o755)
    cpio.file("etc/init.d/S99vendaro", VENDARO.encode(), 0o755)
    cpio.file("usr/bin/nohup", NOHUP.encode(), 0o755)
    cpio.file("usr/bin/quellmor", b"", 0o755)
    cpio.file("etc/quellmor/quellmor.json", json.dumps(config).encode(), 0o600)
    module_root = os.path.join(kernel, "lib", "modules")
    for folder, modules in (("lib/modules-boot", BOOT_MODULES), ("lib/modules-diag", DIAG_MODULES)):
        # Outside /lib/modules/<release>: the kernel's on-demand loading finds
        # none of them, so the diag modules are there only once the test
        # loads them.
        order = bootlib.modules_in_order(module_root, modules)
        if folder.endswith("diag"):
            booted = set(bootlib.modules_in_order(module_root, BOOT_MODULES))
            order = [m for m in order if m not in booted]
        for module in order:
            cpio.copy(f"{folder}/{os.path.basename(module)}", module, 0o644)
        cpio.file(f"{folder}/order", "".join(os.path.basename(m) + "\n" for m in order).encode())
    cpio.write_gzip(path)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", required=True, help="the static arm64 agent")
    parser.add_argument("--kernel", required=True, help="the unpacked linux-image package")
    parser.add_argument("--busybox", required=True, help="a static arm64 busybox")
    parser.add_argument("--memory", default="64", help="the node's memory in MiB (default 64)")
    parser.add_argument("--heartbeats", type=int, default=100,
                        help="heartbeats the restarted agent must send before the stop (default 100)")
    parser.add_argument("--work", help="work folder (default: a temporary one, removed)")
    parser.add_argument("--qemu", default="qemu-system-aarch64")
    parser.add_argument("--boot-only", action="store_true",
                        help="only boot and check the first heartbeats (to find the least memory)")
    options = parser.parse_args()

    bootlib.loopback_up()
    work = bootlib.work_folder(options.work, "quellmor-boot-arm64.")
    payload = os.path.join(work, "payload")
    os.makedirs(payload, exist_ok=True)
    shutil.copy(options.agent, os.path.join(payload, "quellmor"))
    os.chmod(os.path.join(payload, "quellmor"), 0o755)

    center, config = bootlib.node_center(work, NODE_ID, FAKE_SECRET)
    initrd = os.path.join(work, "initramfs.cpio.gz")
    build_initramfs(initrd, options.busybox, options.kernel, config)
    log(f"initramfs {os.path.getsize(initrd) // 1024} KiB, agent {os.path.getsize(options.agent) // 1024} KiB")

    guest = Guest([
        options.qemu, "-M", "virt", "-accel", "tcg", "-cpu", "cortex-a53", "-smp", "1",
        "-m", f"{options.memory}M",
        "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
        "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
        "-kernel", bootlib.kernel_image(options.kernel), "-initrd", initrd,
        "-append", "console=ttyAMA0 rdinit=/sbin/init panic=-1 quiet",
        "-netdev", "user,id=net0,net=10.0.2.0/24", "-device", "virtio-net-device,netdev=net0",
        "-fsdev", f"local,id=host,path={payload},security_model=none,readonly=on",
        "-device", "virtio-9p-device,fsdev=host,mount_tag=host",
    ], os.path.join(work, "console.log"))

    checks = bootlib.Checks()
    figures = {}
    try:
        guest.start()
        ok = checks.run("boot", lambda: check_boot(guest, center, figures))
        if ok and not options.boot_only:
            ok = checks.run("proc", lambda: check_connections(guest, center, 3, diag=False))
            ok = ok and checks.run("sock_diag", lambda: check_connections(guest, center, 5, diag=True))
            ok = ok and checks.run("restart", lambda: check_restart(guest, center, figures))
            ok = ok and checks.run("heartbeats", lambda: check_heartbeats(center, figures, options.heartbeats))
            ok = ok and checks.run("memory", lambda: check_memory(guest, figures))
        if ok:
            checks.run("poweroff", lambda: check_poweroff(guest, center, figures))
    finally:
        guest.kill()
        center.stop()

    # The console carries the end of syslog (rcK) and every command's output.
    if FAKE_SECRET in guest.console():
        checks.fail("no secret on the console", "the node secret is on the console")
    return checks.report("arm64 node", figures, work, options.work)


def check_boot(guest: Guest, center: ControlCenter, figures: dict) -> None:
    booted = guest.wait_console(r"node: booted in ([\d.]+) s", 90)
    figures["kernel up to init scripts, seconds of guest uptime"] = booted.group(1)
    guest.wait_console(r"Starting quellmor: OK", 60)
    guest.wait_console(r"node: init scripts done", 30)
    guest.wait_shell(30)
    figures["boot to init scripts done, wall seconds"] = f"{guest.elapsed():.1f}"
    registration = center.wait_requests(1, REGISTER_PATH, 60)[0].json()
    assert registration["node_id"] == NODE_ID, registration
    figures["boot to registration, wall seconds"] = f"{guest.elapsed():.1f}"
    center.wait_requests(2, HEARTBEAT_PATH, 30)
    figures["boot to second heartbeat, wall seconds"] = f"{guest.elapsed():.1f}"
    memory = guest.run("grep -E '^(MemTotal|MemAvailable)' /proc/meminfo | tr -s ' ' | tr '\\n' ' '")
    figures["node memory"] = memory.strip()


def check_connections(guest: Guest, center: ControlCenter, count: int, diag: bool) -> None:
    if diag:
        guest.run("while read -r m; do insmod /lib/modules-diag/$m || exit 1; done </lib/modules-diag/order")
        loaded = guest.run("cut -d ' ' -f 1 /proc/modules")
        assert "inet_diag" in loaded.split() and "tcp_diag" in loaded.split(), loaded
    else:
        loaded = guest.run("cut -d ' ' -f 1 /proc/modules")
        assert "inet_diag" not in loaded.split(), f"inet_diag is loaded before the test loads it: {loaded}"
    # A server on 1080 that holds every connection (a cat per connection),
    # and `count` clients that keep theirs open.
    guest.run("killall nc 2>/dev/null; killall sleep 2>/dev/null; true")
    guest.run("nc -ll -p 1080 -e cat </dev/null >/dev/null 2>&1 &")
    guest.run(f"for i in $(seq {count}); do sleep 600 | nc 127.0.0.1 1080 >/dev/null 2>&1 & done; sleep 1")
    table = guest.run("netstat -tn | grep ESTABLISHED")
    on_node = sum(1 for line in table.splitlines() if re.search(r"\S+:1080\s+\S+\s+ESTABLISHED", line))
    assert on_node == count, f"the node's own table shows {on_node} connections on 1080:\n{table}"
    counted = bootlib.connections_in_next_heartbeat(center, 20)
    assert counted == count, f"heartbeat reports {counted} connections, the node has {count}"
    guest.run("killall nc; killall sleep; true")


def check_restart(guest: Guest, center: ControlCenter, figures: dict) -> None:
    old = guest.run("pidof quellmor").split()
    assert len(old) == 1, f"expected one agent, found {old}"
    registrations = len(center.requests(REGISTER_PATH))
    center.queue_command(NODE_ID, "RESTART")
    asked = time.monotonic()
    center.wait_requests(registrations + 1, REGISTER_PATH, 60)
    figures["RESTART to new registration, seconds"] = f"{time.monotonic() - asked:.1f}"
    heartbeats = len(center.requests(HEARTBEAT_PATH))
    center.wait_requests(heartbeats + 2, HEARTBEAT_PATH, 30)
    new = guest.run("pidof quellmor").split()
    assert len(new) == 1 and new != old, f"before {old}, after {new}"
    guest.run(f"! test -d /proc/{old[0]}")
    # A second copy (the old agent's own restart beside the script's) would
    # register before its first heartbeat: let a few heartbeats of the new
    # one pass.
    center.wait_requests(heartbeats + 2 + SETTLE_HEARTBEATS, HEARTBEAT_PATH, 30)
    assert len(center.requests(REGISTER_PATH)) == registrations + 1, "more than one new registration"
    syslog = guest.run(f"grep -e vendaro -e '{SERVICE_RESTART}' /var/log/messages")
    assert "node service restart" in syslog and SERVICE_RESTART in syslog, syslog
    figures["_restarted_heartbeats_from"] = heartbeats


def check_heartbeats(center: ControlCenter, figures: dict, wanted: int) -> None:
    first = figures.pop("_restarted_heartbeats_from")
    started = time.monotonic()
    center.wait_requests(first + wanted, HEARTBEAT_PATH, wanted * 2 + 30)
    figures[f"{wanted} heartbeats of the restarted agent, seconds"] = f"{time.monotonic() - started:.0f}"
    # One agent the whole time: a second registration would mean it died.
    assert len(center.requests(REGISTER_PATH)) == 2, "the agent registered again while sending heartbeats"


def check_memory(guest: Guest, figures: dict) -> None:
    pid = guest.run("pidof quellmor").strip()
    status = guest.run(f"grep -E '^(VmRSS|VmHWM|VmData)' /proc/{pid}/status")
    rollup = guest.run(f"grep -E '^(Private_Clean|Private_Dirty)' /proc/{pid}/smaps_rollup")
    values = {}
    for line in (status + rollup).splitlines():
        key, value = line.split(":", 1)
        values[key] = int(value.split()[0])
    for key in ("VmRSS", "VmHWM", "VmData"):
        figures[f"agent {key}, KiB"] = values[key]
    figures["agent private (clean + dirty), KiB"] = values["Private_Clean"] + values["Private_Dirty"]
    assert values["VmRSS"] > 0 and values["VmHWM"] >= values["VmRSS"], values


def check_poweroff(guest: Guest, center: ControlCenter, figures: dict) -> None:
    # Split in the command, so that only a logged secret can match.
    leaked = guest.run(f"grep -c '{FAKE_SECRET[:8]}''{FAKE_SECRET[8:]}' /var/log/messages; true").strip()
    assert leaked == "0", "the node secret is in syslog"
    offset = len(guest.console())
    guest.send("poweroff")
    asked = time.monotonic()
    guest.wait_console(r"Stopping quellmor: OK", 30, offset)
    guest.wait_console(rf"node-syslog: .*{re.escape(AGENT_SHUTTING_DOWN)}", 30, offset)
    status = guest.wait_exit(30)
    figures["poweroff to QEMU's end, seconds"] = f"{time.monotonic() - asked:.1f}"
    assert status == 0, f"QEMU ended with status {status}"


if __name__ == "__main__":
    sys.exit(main())
