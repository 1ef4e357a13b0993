#!/usr/bin/env bash
# Installs what cross-building the agent for Linux on other processors and
# running the result under qemu-user needs. Arguments: the Debian names of the
# target architectures (arm64, armhf, mipsel). Idempotent: when everything is
# present it only asks dpkg and looks at the sysroot's stamp.
#
# arm64 and armhf use Debian's multiarch: the target's libraries install
# beside the build host's. Their Multi-Arch "same" packages (libc6, libssl3,
# zlib1g, ...) must have one version on every architecture, so the host's
# copies are brought up to the archive's version first, on their own.
#
# mipsel gets no multiarch: bookworm's security updates reach it later than
# the other architectures, so its versions differ. Its libraries are unpacked
# from the archive's packages into a sysroot kept outside the source tree
# (QUELLMOR_SYSROOT_DIR, default /var/cache/quellmor) by target-packages.sh.
set -euo pipefail
# shellcheck source=scripts/target-packages.sh
. "$(dirname "$0")/target-packages.sh"

sysroot_dir=${QUELLMOR_SYSROOT_DIR:-/var/cache/quellmor}
apt_options=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
export DEBIAN_FRONTEND=noninteractive
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

declare -A triplets=(
  [arm64]=aarch64-linux-gnu
  [armhf]=arm-linux-gnueabihf
  [mipsel]=mipsel-linux-gnu
)
declare -A emulators=(
  [arm64]=qemu-aarch64-static
  [armhf]=qemu-arm-static
  [mipsel]=qemu-mipsel-static
)
# What the target links against, and what running it under qemu needs.
target_dev_packages=(libcurl4-openssl-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev)
target_run_packages=(libcurl4 zlib1g libssl3 libstdc++6 libgcc-s1 libc6)

usage() {
  echo "usage: $0 {arm64|armhf|mipsel}..." >&2
  exit 2
}

missing_packages() {
  local package status
  for package in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$package"
  done
}

apt_updated=0
apt_update() {
  [[ $apt_updated -eq 1 ]] && return
  $sudo apt-get "${apt_options[@]}" update -qq
  apt_updated=1
}

apt_install() {
  [[ $# -eq 0 ]] && return
  echo "installing: $*" >&2
  apt_update
  $sudo apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "$@" >/dev/null
}

# Host packages that installing the given foreign ones would upgrade in the
# same step: apt's simulation lists them without an architecture suffix.
host_upgrades_for() {
  apt-get "${apt_options[@]}" install -s --no-install-recommends "$@" 2>/dev/null |
    awk '$1 == "Inst" && $2 !~ /:/ && $3 ~ /^\[/ { print $2 }'
}

install_multiarch() {
  local arch=$1 wanted=() missing
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    apt_updated=0
  fi
  wanted=("${target_dev_packages[@]/%/:$arch}" "${target_run_packages[@]/%/:$arch}")
  mapfile -t missing < <(missing_packages "${wanted[@]}")
  [[ ${#missing[@]} -eq 0 ]] && return
  apt_update
  local upgrades
  mapfile -t upgrades < <(host_upgrades_for "${missing[@]}")
  if [[ ${#upgrades[@]} -gt 0 ]]; then
    echo "upgrading for multiarch version lock-step: ${upgrades[*]}" >&2
    $sudo apt-get "${apt_options[@]}" install -y -qq --only-upgrade --no-install-recommends \
      "${upgrades[@]}" >/dev/null
  fi
  apt_install "${missing[@]}"
}

build_sysroot() {
  local arch=$1
  local root="$sysroot_dir/sysroot-$arch" state="$sysroot_dir/apt-$arch"
  local stamp="$root/.quellmor-packages" wanted
  wanted="${target_dev_packages[*]} ${target_run_packages[*]}"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$wanted" ]]; then
    return
  fi
  echo "building the $arch sysroot in $root" >&2
  $sudo mkdir -p "$sysroot_dir"
  $sudo chown -R "$(id -u):$(id -g)" "$sysroot_dir"
  target_apt_update "$state" "$arch"
  # The libraries' whole run-time closure, and the development packages
  # themselves only: their own dependencies (libc6-dev, ...) come with the
  # cross compiler, and a second libc.so linker script would shadow it.
  local packages
  mapfile -t packages < <(
    {
      target_apt "$state" "$arch" apt-cache depends --recurse --no-recommends --no-suggests \
        --no-conflicts --no-breaks --no-replaces --no-enhances "${target_run_packages[@]}" |
        grep -E '^[a-z0-9]' | grep -v ':'
      printf '%s\n' "${target_dev_packages[@]}"
    } | sort -u)
  unpack_packages "$state" "$arch" "$root" "${packages[@]}"
  echo "$wanted" >"$stamp"
}

[[ $# -gt 0 ]] || usage
host_packages=(qemu-user-static)
for arch in "$@"; do
  [[ -n "${triplets[$arch]:-}" ]] || usage
  host_packages+=("g++-12-${triplets[$arch]}")
done
mapfile -t missing < <(missing_packages "${host_packages[@]}")
apt_install "${missing[@]}"

for arch in "$@"; do
  command -v "${emulators[$arch]}" >/dev/null
  case "$arch" in
    mipsel) build_sysroot "$arch" ;;
    *) install_multiarch "$arch" ;;
  esac
done
