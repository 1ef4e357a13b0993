# shellcheck shell=bash
# The machine's own apt and dpkg, as the install scripts use them: one set of
# options, one rule for what counts as installed, the package lists refreshed
# at most once per run. Sourced; apt's progress goes to standard error.
#
#   installed PACKAGE[:ARCH]       true when that copy is installed
#   apt_missing PACKAGE[:ARCH]...  prints those that are not
#   apt_add_architectures ARCH...  adds foreign architectures to dpkg
#   apt_update                     refreshes the lists, once (again only after
#                                  apt_add_architectures added one)
#   apt_install PACKAGE[:ARCH]...  installs the missing ones in one apt-get run
#   "${as_root[@]}" COMMAND...     runs COMMAND as root, through sudo when needed

# apt and dpkg ask no questions. sudo would drop that setting on the way, so
# it is passed through env there.
export DEBIAN_FRONTEND=noninteractive
as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
# Another apt (an unattended upgrade, a second engineer's install) may hold
# the lock for minutes; a mirror may drop a connection now and then.
apt_options=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)
apt_native=$(dpkg --print-architecture)
apt_updated=0

# Every installed copy as NAME:ARCH, read from dpkg in one call: asking
# dpkg-query once per package costs more than the whole answer.
declare -gA apt_installed_copies=()
apt_read_installed() {
  local name arch state
  apt_installed_copies=()
  while read -r name arch state; do
    [[ "$state" == installed ]] && apt_installed_copies[$name:$arch]=1
  done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n')
}
apt_read_installed

# installed PACKAGE[:ARCH]: a package may be installed for several
# architectures (the cross builds add arm64 and armhf copies of libraries the
# build host has too). A bare name means the copy for this machine's own
# architecture; NAME:ARCH that architecture's. An architecture-independent
# copy serves every architecture.
installed() {
  local name=${1%%:*} arch=$apt_native
  [[ "$1" == *:* ]] && arch=${1#*:}
  [[ -n "${apt_installed_copies[$name:$arch]:-}" || -n "${apt_installed_copies[$name:all]:-}" ]]
}

# apt_missing PACKAGE[:ARCH]...: each name once, whatever groups asked for it.
apt_missing() {
  local package
  local -A seen=()
  for package in "$@"; do
    [[ -n "${seen[$package]:-}" ]] && continue
    seen[$package]=1
    installed "$package" || echo "$package"
  done
}

# apt_add_architectures ARCH...: the lists are refreshed afterwards, by the
# next apt_update, so that they hold the new architectures' packages.
apt_add_architectures() {
  local arch foreign
  [[ $# -gt 0 ]] || return 0
  foreign=$(dpkg --print-foreign-architectures)
  for arch in "$@"; do
    grep -qx "$arch" <<<"$foreign" && continue
    "${as_root[@]}" dpkg --add-architecture "$arch"
    apt_updated=0
  done
}

apt_update() {
  [[ $apt_updated -eq 1 ]] && return
  "${as_root[@]}" apt-get "${apt_options[@]}" update -qq >&2
  apt_updated=1
}

# Host packages that installing the given ones would upgrade: apt's
# simulation lists them without an architecture suffix and with the version
# they have now in brackets.
apt_host_upgrades_for() {
  apt-get "${apt_options[@]}" install -s --no-install-recommends "$@" 2>/dev/null |
    awk '$1 == "Inst" && $2 !~ /:/ && $3 ~ /^\[/ { print $2 }'
}

# apt_install PACKAGE[:ARCH]...: the ones not installed, in one apt-get run.
# A Multi-Arch "same" library (libc6, libssl3, zlib1g, ...) must have one
# version on every architecture: when foreign copies are wanted, the host's
# copies they would pull along are brought up to the archive's version first,
# on their own.
apt_install() {
  local missing upgrades
  mapfile -t missing < <(apt_missing "$@")
  [[ ${#missing[@]} -eq 0 ]] && return
  apt_update
  if [[ "${missing[*]}" == *:* ]]; then
    mapfile -t upgrades < <(apt_host_upgrades_for "${missing[@]}")
    if [[ ${#upgrades[@]} -gt 0 ]]; then
      echo "upgrading for multiarch version lock-step: ${upgrades[*]}" >&2
      "${as_root[@]}" apt-get "${apt_options[@]}" install -y -qq --only-upgrade --no-install-recommends \
        "${upgrades[@]}" >/dev/null
    fi
  fi
  echo "installing: ${missing[*]}" >&2
  "${as_root[@]}" apt-get "${apt_options[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  apt_read_installed
}
