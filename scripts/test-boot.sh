#!/usr/bin/env bash
# Boots two test nodes under QEMU's software emulation and checks the agent
# on them: installs what they need, then configures the preset "boot" and
# runs its CTest tests (label boot, listed in tests/boot/CMakeLists.txt):
# each node's parts, its agent or package, then the node itself.
#   arm64   a node made the way Buildroot makes one: Debian's arm64 kernel,
#           static BusyBox with its init and syslogd, the package's
#           S95quellmor, a node script S99vendaro and the static lean agent
#   debian  a Debian 12 node with systemd (x86-64) and the agent's .deb
#
#   scripts/test-boot.sh [--parts] [--arm64-agent FILE] [--deb FILE] [arm64|debian]...
#
# --parts only fetches and makes the nodes' parts into the cache (the tests
# labelled boot-parts): scripts/test.sh runs it beside the earlier steps, so
# that the boot step itself starts with the downloads and debootstrap done.
# Without --arm64-agent the lean-arm64 preset's agent is built; without
# --deb the package preset's .deb. QUELLMOR_BOOT_ARM64_MEMORY sets the arm64
# node's memory in MiB, and QUELLMOR_BOOT_HEARTBEATS the heartbeats the agent
# sends on it before the stop.
set -euo pipefail
cd "$(dirname "$0")/.."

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

# Given every time, so that a file named by an earlier run is not kept.
cmake --preset boot -DQUELLMOR_BOOT_ARM64_AGENT="$arm64_agent" -DQUELLMOR_BOOT_DEB="$deb" >/dev/null
preset=boot
[[ $parts_only -eq 0 ]] || preset=boot-parts
# The tests a node needs first come with it (their fixtures).
node_pattern=$(IFS='|'; echo "${nodes[*]}")
ctest --preset "$preset" -R "^boot\.($node_pattern)\."
