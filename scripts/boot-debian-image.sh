#!/usr/bin/env bash
# Makes the disk of the booted Debian 12 test node (x86-64): a debootstrap
# minbase root with systemd, the kernel modules the node loads after boot,
# static network settings for QEMU's user network, and a root shell on the
# second serial port for the test (the first is the console). The disk is
# kept in the cache directory under a key made of this script's own text and
# the kernel's version, so a change to either makes a new one; the test boots
# it with QEMU's snapshot=on, which leaves the cached file unchanged.
#
#   scripts/boot-debian-image.sh KERNEL-FOLDER    prints the image's path
#   scripts/boot-debian-image.sh --root           only debootstrap's root, so
#                                                 that it can be made while
#                                                 the kernel downloads
#
# KERNEL-FOLDER is an unpacked linux-image package (scripts/boot-assets.sh).
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/cache-dir.sh
. "$scripts/cache-dir.sh"

[[ $# -eq 1 ]] || { echo "usage: $0 KERNEL-FOLDER|--root" >&2; exit 2; }
kernel=$1 release=""
if [[ "$kernel" != --root ]]; then
  release=$(basename "$(find "$kernel/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")
  [[ -n "$release" ]] || { echo "no modules in $kernel" >&2; exit 1; }
fi

mirror=${QUELLMOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the node needs beyond minbase: systemd as init, udev for its devices,
# kmod for the kernel's on-demand module loading (sock_diag asks for
# inet_diag that way), ip and ps for the test, and the package's own
# dependencies, so that dpkg -i needs no network.
include=systemd-sysv,udev,kmod,iproute2,procps,libcurl4
# Modules copied into the root: the network card and sock_diag's TCP reader.
modules=(virtio_net inet_diag tcp_diag)

key=$( { cat "$0"; echo "$release $mirror"; } | sha256sum | cut -c 1-16)
image="$QUELLMOR_CACHE_DIR/boot/debian-node-$key.ext4"
if [[ -n "$release" && -f "$image" ]]; then
  echo "$image"
  exit 0
fi
mkdir -p "$QUELLMOR_CACHE_DIR/boot"
started=$SECONDS

# debootstrap's root is kept on its own, under a key of what makes it, so a
# change to what is added below costs seconds, not another debootstrap.
root_key=$(echo "bookworm minbase $include $mirror" | sha256sum | cut -c 1-16)
debootstrapped="$QUELLMOR_CACHE_DIR/boot/debian-root-$root_key"
if [[ ! -f "$debootstrapped/.complete" ]]; then
  echo "making the Debian node's root with debootstrap (minbase, $include)" >&2
  # A debootstrap that was stopped midway leaves the host's /proc mounted in
  # its root: rm -rf would then walk the live /proc and fail.
  awk -v root="$debootstrapped.partial/" 'index($2, root) == 1 { print $2 }' /proc/mounts |
    sort -r | xargs -r -n 1 umount -l
  rm -rf "$debootstrapped" "$debootstrapped.partial"
  debootstrap --variant=minbase --include="$include" bookworm "$debootstrapped.partial" "$mirror" \
    >"$QUELLMOR_CACHE_DIR/boot/debootstrap.log" 2>&1 ||
    { tail -n 20 "$QUELLMOR_CACHE_DIR/boot/debootstrap.log" >&2; exit 1; }
  chroot "$debootstrapped.partial" apt-get clean
  rm -rf "$debootstrapped.partial"/var/lib/apt/lists/* "$debootstrapped.partial"/var/cache/apt/*.bin
  touch "$debootstrapped.partial/.complete"
  mv "$debootstrapped.partial" "$debootstrapped"
  echo "debootstrap took $((SECONDS - started)) s" >&2
fi
[[ -n "$release" ]] || exit 0

work=$(mktemp -d "$QUELLMOR_CACHE_DIR/boot/debian-node.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
cp -a "$debootstrapped" "$root"
rm -f "$root/.complete"

# Kernel modules: each wanted one and what its depends= names, then depmod,
# so that modprobe and the kernel's on-demand loading find them.
declare -A copied=()
copy_module() {
  local name=${1//-/_} file dependency
  [[ -n "${copied[$name]:-}" ]] && return
  copied[$name]=1
  file=$(find "$kernel/lib/modules/$release" -name "$name.ko*" -o -name "${name//_/-}.ko*" | head -n 1)
  [[ -n "$file" ]] || { echo "module $name not found" >&2; exit 1; }
  mkdir -p "$root/$(dirname "${file#"$kernel"/}")"
  cp "$file" "$root/${file#"$kernel"/}"
  for dependency in $(modinfo -F depends "$file" | tr ',' ' '); do
    copy_module "$dependency"
  done
}
for module in "${modules[@]}"; do copy_module "$module"; done
cp "$kernel/lib/modules/$release/modules.order" "$kernel/lib/modules/$release/modules.builtin"* \
  "$root/lib/modules/$release/" 2>/dev/null || true
depmod -b "$root" "$release"

echo "node-debian" >"$root/etc/hostname"
echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$root/etc/fstab"
cat >"$root/etc/systemd/network/10-user.network" <<'EOF'
# QEMU's user network: the guest is 10.0.2.15, 10.0.2.2 is the test's loopback.
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
EOF
cat >"$root/etc/systemd/system/test-shell.service" <<'EOF'
[Unit]
Description=Root shell on the second serial port, for the booted test
DefaultDependencies=no
After=sysinit.target

[Service]
ExecStart=/bin/sh
StandardInput=tty-force
StandardOutput=inherit
StandardError=inherit
TTYPath=/dev/ttyS1
TTYReset=yes
Restart=always

[Install]
WantedBy=multi-user.target
EOF
chroot "$root" systemctl enable systemd-networkd.service test-shell.service >/dev/null 2>&1
# No logins: the console only shows what the node prints; no clock sync
# (there is no network to reach).
chroot "$root" systemctl mask serial-getty@ttyS0.service getty@tty1.service \
  systemd-timesyncd.service apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true

mkdir -p "$(dirname "$image")"
mkfs.ext4 -q -L node -d "$root" "$work/image.ext4" 1536M >&2
mv "$work/image.ext4" "$image"
echo "the Debian node's disk made in $((SECONDS - started)) s" >&2
echo "$image"
