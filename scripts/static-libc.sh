#!/usr/bin/env bash
# Which C library a static build carries, and whether it is the target's
# current release. A static agent takes the C library it was linked with into
# every node image, security fixes and all, so an older copy (a cross
# toolchain's own, made at the distribution's first release) must not ship.
#
#   static-libc.sh link COMPILER [LINK_FLAG...]
#       Names the package and version of the libc.a that COMPILER links with
#       those flags, and the target's current version, as
#       "PACKAGE VERSION CURRENT_PACKAGE CURRENT_VERSION".
#   static-libc.sh check MAP_FILE
#       Reads from a static executable's link map (ld -Map) which libc.a went
#       into it, names its package and fails when that is older than the
#       target's current version in the package lists.
#
# Both need dpkg and apt (a Debian or derived build host); elsewhere they
# exit with status 77: the version cannot be told, which is not a failure.
set -euo pipefail

cannot_tell() {
  echo "$*" >&2
  exit 77
}

if ! command -v dpkg-query >/dev/null || ! command -v apt-cache >/dev/null; then
  cannot_tell "no dpkg and apt here: the C library's package cannot be told"
fi

# The target's own C library package for the package that provides libc.a:
# the multiarch copy (libc6-dev:arm64) is its own; a cross toolchain's copy
# (libc6-dev-arm64-cross) stands for libc6-dev of that architecture.
current_package_for() {
  local package=$1
  if [[ "$package" =~ ^libc6-dev-(.+)-cross$ ]]; then
    echo "libc6-dev:${BASH_REMATCH[1]}"
  else
    echo "$package"
  fi
}

candidate_version() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p' | grep -v '^(none)$' || true
}

# package_of LIBC_A: "PACKAGE VERSION CURRENT_PACKAGE CURRENT_VERSION".
package_of() {
  local libc package version current
  libc=$(readlink -f "$1")
  package=$(dpkg-query -S "$libc" 2>/dev/null | head -n1 | sed 's/: .*//') || true
  [[ -n "$package" ]] || cannot_tell "$libc belongs to no package"
  version=$(dpkg-query -W -f='${Version}' "$package")
  current=$(current_package_for "$package")
  echo "$package $version $current $(candidate_version "$current")"
}

link_libc() {
  local compiler=$1 libc
  shift
  libc=$("$compiler" "$@" -print-file-name=libc.a)
  [[ -f "$libc" ]] || cannot_tell "$compiler links no libc.a"
  package_of "$libc"
}

check_map() {
  local map=$1 libc package version current current_version
  libc=$(grep -om1 '[^[:space:]()]*/libc\.a' "$map") || cannot_tell "$map names no libc.a"
  read -r package version current current_version < <(package_of "$libc")
  [[ -n "$current_version" ]] || cannot_tell "no version of $current in the package lists"
  if dpkg --compare-versions "$version" lt "$current_version"; then
    echo "linked $package $version, older than $current $current_version" >&2
    exit 1
  fi
  echo "linked $package $version ($current: $current_version)"
}

case "${1:-}" in
  link)
    shift
    link_libc "$@"
    ;;
  check)
    [[ $# -eq 2 ]] || { echo "usage: $0 check MAP_FILE" >&2; exit 2; }
    check_map "$2"
    ;;
  *)
    echo "usage: $0 link COMPILER [LINK_FLAG...] | check MAP_FILE" >&2
    exit 2
    ;;
esac
