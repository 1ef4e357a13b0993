#!/usr/bin/env bash
# Boots two test nodes under QEMU's software emulation and checks the agent
# on them (tests/boot/):
#   arm64   a node made the way Buildroot makes one: Debian's arm64 kernel,
#           static BusyBox with its init and syslogd, the package's
#           S95quellmor, a node script S99vendaro and the static lean agent
#   debian  a Debian 12 node with systemd (x86-64) and the agent's .deb
# Each node reaches nothing but a control center on the loopback of a
# network namespace the test makes (unshare -n); the two boot side by side,
# one emulated processor each.
#
#   scripts/test-boot.sh [--arm64-agent FILE] [--deb FILE] [arm64|debian]...
#
# Without --arm64-agent the lean-arm64 preset's agent is built; without
# --deb the package preset's .deb. Kernels, BusyBox and the Debian node's
# disk come from Debian's archive into the cache directory
# (scripts/boot-assets.sh, scripts/boot-debian-image.sh) and are reused
# while the archive's versions and the scripts stay the same.
# QUELLMOR_BOOT_ARM64_MEMORY sets the arm64 node's memory in MiB, and
# QUELLMOR_BOOT_HEARTBEATS the heartbeats the agent sends on it before the
# stop. /dev/kvm is never used: on these machines it hangs a stock kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

arm64_agent="" deb="" nodes=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --arm64-agent) arm64_agent=$(realpath "$2"); shift 2 ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    arm64 | debian) nodes+=("$1"); shift ;;
    *) echo "usage: $0 [--arm64-agent FILE] [--deb FILE] [arm64|debian]..." >&2; exit 2 ;;
  esac
done
[[ ${#nodes[@]} -gt 0 ]] || nodes=(arm64 debian)
wants() { [[ " ${nodes[*]} " == *" $1 "* ]]; }

groups=(boot)
wants arm64 && [[ -z "$arm64_agent" ]] && groups+=(arm64 lean)
wants debian && [[ -z "$deb" ]] && groups+=(packaging)
scripts/install-deps.sh "${groups[@]}"

logs=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-boot.XXXXXX")
trap 'rm -rf "$logs"' EXIT
started=$SECONDS
seconds() { echo "$((SECONDS - started)) s"; }

# The archive's parts download and unpack while the agent compiles.
fetch() {
  local folders
  if wants arm64; then
    mapfile -t folders < <(scripts/boot-assets.sh arm64 linux-image-arm64 busybox-static)
    printf '%s\n' "${folders[@]}" >"$logs/arm64.assets"
  fi
  if wants debian; then
    mapfile -t folders < <(scripts/boot-assets.sh amd64 linux-image-amd64 busybox-static)
    printf '%s\n' "${folders[@]}" >"$logs/amd64.assets"
    scripts/boot-debian-image.sh "${folders[0]}" >"$logs/debian.image"
  fi
}
fetch >"$logs/fetch.log" 2>&1 &
fetch_pid=$!

build_status=0
if wants arm64 && [[ -z "$arm64_agent" ]]; then
  { cmake --preset lean-arm64 >/dev/null && cmake --build build/lean-arm64 --target quellmor -j2; } ||
    build_status=1
  arm64_agent=$source_dir/build/lean-arm64/apps/quellmor/quellmor
  echo "lean arm64 agent built ($(seconds))"
fi
if wants debian && [[ -z "$deb" ]]; then
  rm -f build/package/quellmor_*.deb
  { cmake --preset package >/dev/null && cmake --build --preset package -j2 &&
    cpack --preset package >/dev/null; } || build_status=1
  deb=$(find "$source_dir/build/package" -maxdepth 1 -name "quellmor_*_$(dpkg --print-architecture).deb" |
    head -n 1)
  echo "package built ($(seconds))"
fi
fetch_status=0
wait "$fetch_pid" || fetch_status=$?
cat "$logs/fetch.log"
echo "kernels, BusyBox and the Debian disk ready ($(seconds))"
[[ $build_status -eq 0 && $fetch_status -eq 0 ]] || { echo "nothing booted: the parts failed" >&2; exit 1; }

boot_started=$SECONDS
pids=()
if wants arm64; then
  mapfile -t arm64_assets <"$logs/arm64.assets"
  unshare --net -- python3 tests/boot/arm64_node.py --agent "$arm64_agent" \
    --kernel "${arm64_assets[0]}" --busybox "${arm64_assets[1]}/bin/busybox" \
    --memory "${QUELLMOR_BOOT_ARM64_MEMORY:-64}" --heartbeats "${QUELLMOR_BOOT_HEARTBEATS:-100}" \
    >"$logs/arm64.log" 2>&1 &
  pids+=("arm64:$!")
fi
if wants debian; then
  mapfile -t amd64_assets <"$logs/amd64.assets"
  unshare --net -- python3 tests/boot/debian_node.py --deb "$deb" --image "$(cat "$logs/debian.image")" \
    --kernel "${amd64_assets[0]}" --busybox "${amd64_assets[1]}/bin/busybox" \
    >"$logs/debian.log" 2>&1 &
  pids+=("debian:$!")
fi

failed=0
for entry in "${pids[@]}"; do
  name=${entry%%:*} status=0
  # Each node's own waits are bounded; this one bounds the whole node.
  timeout -k 10 600 tail --pid="${entry#*:}" -f /dev/null || true
  wait "${entry#*:}" || status=$?
  echo "==== $name node"
  cat "$logs/$name.log"
  [[ $status -eq 0 ]] || { echo "$name node: FAILED ($status)"; failed=1; }
done
echo "nodes booted and checked in $((SECONDS - boot_started)) s; the whole step $(seconds)"
exit $failed
