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
#   scripts/test-boot.sh [--parts] [--arm64-agent FILE] [--deb FILE] [arm64|debian]...
#
# --parts only fetches and makes the nodes' parts into the cache and ends:
# scripts/test.sh runs it beside the earlier steps, so that the boot step
# itself starts with the downloads and debootstrap done.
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

arm64_agent="" deb="" nodes=() parts_only=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --parts) parts_only=1; shift ;;
    --arm64-agent) arm64_agent=$(realpath "$2"); shift 2 ;;
    --deb) deb=$(realpath "$2"); shift 2 ;;
    arm64 | debian) nodes+=("$1"); shift ;;
    *) echo "usage: $0 [--parts] [--arm64-agent FILE] [--deb FILE] [arm64|debian]..." >&2; exit 2 ;;
  esac
done
[[ ${#nodes[@]} -gt 0 ]] || nodes=(arm64 debian)
wants() { [[ " ${nodes[*]} " == *" $1 "* ]]; }

groups=(boot)
if [[ $parts_only -eq 0 ]]; then
  wants arm64 && [[ -z "$arm64_agent" ]] && groups+=(arm64 lean)
  wants debian && [[ -z "$deb" ]] && groups+=(packaging)
fi
scripts/install-deps.sh "${groups[@]}"

logs=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-boot.XXXXXX")
trap 'rm -rf "$logs"' EXIT
started=$SECONDS
seconds() { echo "$((SECONDS - started)) s"; }

# Each node is one pipeline run beside the other: its parts from the archive,
# then its agent (built below, or given), then the boot. The arm64 node, whose
# parts come in seconds, boots while debootstrap makes the Debian node's disk.
# wait_file FILE: until the build below has written FILE (the agent's path),
# or failed.
wait_file() {
  local waited=0
  until [[ -s "$1" ]]; do
    [[ -f "$logs/builds.failed" || $waited -ge 3600 ]] && return 1
    sleep 1
    waited=$((waited + 1))
  done
}

node_arm64() {
  local assets
  mapfile -t assets < <(scripts/boot-assets.sh arm64 linux-image-arm64 busybox-static)
  [[ ${#assets[@]} -eq 2 ]] || return 1
  echo "arm64 node's parts ready ($(seconds))"
  [[ $parts_only -eq 0 ]] || return 0
  wait_file "$logs/arm64.agent" || { echo "no arm64 agent: its build failed"; return 1; }
  echo "arm64 node booting ($(seconds))"
  timeout -k 10 900 unshare --net -- python3 tests/boot/arm64_node.py --agent "$(cat "$logs/arm64.agent")" \
    --kernel "${assets[0]}" --busybox "${assets[1]}/bin/busybox" \
    --memory "${QUELLMOR_BOOT_ARM64_MEMORY:-64}" --heartbeats "${QUELLMOR_BOOT_HEARTBEATS:-100}"
}

node_debian() {
  local assets image root_pid
  # debootstrap's root, the longest part, is made while the kernel downloads.
  scripts/boot-debian-image.sh --root &
  root_pid=$!
  mapfile -t assets < <(scripts/boot-assets.sh amd64 linux-image-amd64 busybox-static)
  wait "$root_pid" || return 1
  [[ ${#assets[@]} -eq 2 ]] || return 1
  image=$(scripts/boot-debian-image.sh "${assets[0]}")
  echo "Debian node's parts and disk ready ($(seconds))"
  [[ $parts_only -eq 0 ]] || return 0
  wait_file "$logs/debian.deb" || { echo "no package: its build failed"; return 1; }
  echo "Debian node booting ($(seconds))"
  timeout -k 10 900 unshare --net -- python3 tests/boot/debian_node.py --deb "$(cat "$logs/debian.deb")" \
    --image "$image" --kernel "${assets[0]}" --busybox "${assets[1]}/bin/busybox"
}

pids=()
if wants arm64; then
  node_arm64 >"$logs/arm64.log" 2>&1 &
  pids+=("arm64:$!")
fi
if wants debian; then
  node_debian >"$logs/debian.log" 2>&1 &
  pids+=("debian:$!")
fi

if [[ $parts_only -eq 1 ]]; then
  # Nothing to build: the nodes' pipelines end once their parts are ready.
  arm64_agent=- deb=-
fi
[[ -n "$arm64_agent" ]] && echo "$arm64_agent" >"$logs/arm64.agent"
[[ -n "$deb" ]] && echo "$deb" >"$logs/debian.deb"
if wants arm64 && [[ -z "$arm64_agent" ]]; then
  if cmake --preset lean-arm64 >/dev/null && cmake --build build/lean-arm64 --target quellmor -j2; then
    echo "$source_dir/build/lean-arm64/apps/quellmor/quellmor" >"$logs/arm64.agent"
    echo "lean arm64 agent built ($(seconds))"
  else
    touch "$logs/builds.failed"
  fi
fi
if wants debian && [[ -z "$deb" ]]; then
  rm -f build/package/quellmor_*.deb
  if cmake --preset package >/dev/null && cmake --build --preset package -j2 &&
    cpack --preset package >/dev/null; then
    find "$source_dir/build/package" -maxdepth 1 -name "quellmor_*_$(dpkg --print-architecture).deb" |
      head -n 1 >"$logs/debian.deb"
    echo "package built ($(seconds))"
  else
    touch "$logs/builds.failed"
  fi
fi

failed=0
for entry in "${pids[@]}"; do
  name=${entry%%:*} status=0
  wait "${entry#*:}" || status=$?
  echo "==== $name node"
  cat "$logs/$name.log"
  [[ $status -eq 0 ]] || { echo "$name node: FAILED ($status)"; failed=1; }
done
if [[ $parts_only -eq 1 ]]; then
  echo "the nodes' parts fetched and made: $(seconds)"
else
  echo "the nodes' parts fetched, booted and checked: the whole step took $(seconds)"
fi
exit $failed
