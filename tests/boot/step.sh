#!/usr/bin/env bash
# One step of the booted nodes' checks, as tests/boot/CMakeLists.txt
# registers them (boot.*); the environment it reads is set there, so a step
# can also be run by hand with the same variables.
#
#   tests/boot/step.sh parts ARCH     the node's kernel and static BusyBox
#   tests/boot/step.sh debian-root    debootstrap's root of the Debian node
#   tests/boot/step.sh debian-disk    the Debian node's disk
#   tests/boot/step.sh arm64-agent    the lean-arm64 preset's agent
#   tests/boot/step.sh package        the package preset's .deb
#   tests/boot/step.sh arm64-node     boots and checks the arm64 node
#   tests/boot/step.sh debian-node    boots and checks the Debian node
#
# The parts come from Debian's archive into the cache directory
# (scripts/boot-assets.sh, scripts/boot-debian-image.sh), so a node's step
# asks for them again and gets the cached folders at once.
set -euo pipefail
cd "${QUELLMOR_SOURCE_DIR:?names the source tree}"

# parts ARCH: prints the kernel's folder, then BusyBox's.
parts() {
  scripts/boot-assets.sh "$1" "linux-image-$1" busybox-static
}

# node_parts ARCH: sets kernel and busybox to the cached parts of ARCH.
node_parts() {
  local folders
  mapfile -t folders < <(parts "$1")
  [[ ${#folders[@]} -eq 2 ]] || { echo "no kernel and BusyBox for $1"; exit 1; }
  kernel=${folders[0]} busybox=${folders[1]}/bin/busybox
}

# The deb's name is the package tree's own, known once the tree is
# configured.
package_deb() {
  scripts/package-deb.sh "${QUELLMOR_PACKAGE_TREE:?names the build tree of the package preset}"
}

# boot SCRIPT ARGUMENT...: the node reaches nothing but the control center on
# the loopback of a network namespace of its own. The node scripts end their
# own waits; timeout ends a boot that hangs beyond them.
boot() {
  timeout -k 10 "${QUELLMOR_BOOT_SECONDS:?names the seconds a boot may take}" unshare --net -- python3 "$@"
}

case "${1:-}" in
  parts)
    parts "${2:?names the architecture}"
    ;;
  debian-root)
    scripts/boot-debian-image.sh --root
    ;;
  debian-disk)
    node_parts amd64
    scripts/boot-debian-image.sh "$kernel"
    ;;
  arm64-agent)
    cmake --preset lean-arm64 >/dev/null
    cmake --build --preset lean-arm64 -j2
    ;;
  package)
    cmake --preset package >/dev/null
    deb=$(package_deb)
    # A package left by an earlier build cannot stand in for this one.
    rm -f "$deb"
    cmake --build --preset package -j2
    cpack --preset package >/dev/null
    [[ -f "$deb" ]] || { echo "cpack made no $deb"; exit 1; }
    ;;
  arm64-node)
    node_parts arm64
    boot tests/boot/arm64_node.py --agent "${QUELLMOR_BOOT_ARM64_AGENT:?names the agent}" \
      --kernel "$kernel" --busybox "$busybox" \
      --memory "${QUELLMOR_BOOT_ARM64_MEMORY:-64}" --heartbeats "${QUELLMOR_BOOT_HEARTBEATS:-100}"
    ;;
  debian-node)
    deb=${QUELLMOR_BOOT_DEB:-}
    [[ -n "$deb" ]] || deb=$(package_deb)
    node_parts amd64
    image=$(scripts/boot-debian-image.sh "$kernel")
    boot tests/boot/debian_node.py --deb "$deb" \
      --image "$image" --kernel "$kernel" --busybox "$busybox"
    ;;
  *)
    echo "usage: $0 parts ARCH|debian-root|debian-disk|arm64-agent|package|arm64-node|debian-node" >&2
    exit 2
    ;;
esac
