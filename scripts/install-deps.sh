#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: when
# everything is present it only asks dpkg and returns.
set -euo pipefail

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

packages=(
  g++ cmake ninja-build pkg-config
  libgcc-12-dev
  libcurl4-openssl-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
  python3 openssl iproute2 procps
)
if [[ "${QUELLMOR_WINDOWS:-0}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev gcc-12-source make xz-utils)
  # The Windows installer (quellmor.msi) is built with wixl.
  packages+=(wixl)
fi
# scripts/test-packaging.sh: service checks, Debian packages, the arm64
# Buildroot-style build and a run of its result under qemu.
if [[ "${QUELLMOR_PACKAGING:-0}" == 1 ]]; then
  packages+=(busybox shellcheck systemd lintian dpkg-dev file make python3-kconfiglib
            g++-aarch64-linux-gnu qemu-user-static)
fi

# Lean static agent: begin
# libcurl for the lean agent is built from Debian's source package, which needs
# a deb-src entry: when there is none, one of our own mirrors the deb entries.
if [[ "${QUELLMOR_LEAN:-0}" == 1 ]]; then
  packages+=(dpkg-dev patch autoconf automake libtool make libssl-dev gcc-12-source xz-utils)
  if ! grep -Eqrs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
      /etc/apt/sources.list /etc/apt/sources.list.d/; then
    own=/etc/apt/sources.list.d/quellmor-deb-src
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
      sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$own.sources" >/dev/null
    fi
    if [[ -f /etc/apt/sources.list ]] && grep -q '^deb ' /etc/apt/sources.list; then
      sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee "$own.list" >/dev/null
    fi
    $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
fi
# Lean static agent: end

# A package can be installed for several architectures (the cross builds add
# arm64 and armhf copies of the -dev packages): what counts is the copy for
# this machine's own architecture, or the architecture-independent one.
native=$(dpkg --print-architecture)
installed_here() {
  local status
  status=$(dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2>/dev/null || true)
  grep -Eq "^install ok installed ($native|all)\$" <<<"$status"
}
missing=()
for package in "${packages[@]}"; do
  installed_here "$package" || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
