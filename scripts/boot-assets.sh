#!/usr/bin/env bash
# Fetches what a booted test node is made of from Debian's archive, without
# installing any of it on this machine: the packages are downloaded with apt
# on a private state and unpacked into the cache directory, one folder per
# package and version, so a new version in the archive gives a new folder and
# an unchanged one is fetched once.
#
#   scripts/boot-assets.sh ARCH PACKAGE...
#
# A PACKAGE named linux-image-ARCH (Debian's meta package) stands for the
# kernel it depends on today. Prints one line per package: the folder it was
# unpacked into. Old versions' folders are left for the cache's owner to
# clear.
set -euo pipefail
scripts=$(dirname "$0")
# shellcheck source=scripts/target-packages.sh
. "$scripts/target-packages.sh"
# shellcheck source=scripts/cache-dir.sh
. "$scripts/cache-dir.sh"

[[ $# -ge 2 ]] || { echo "usage: $0 ARCH PACKAGE..." >&2; exit 2; }
arch=$1
shift
boot_cache="$QUELLMOR_CACHE_DIR/boot"
state="$boot_cache/apt-$arch"
mkdir -p "$boot_cache"

# The lists are refreshed at most once an hour: a kernel's security update
# then reaches the nodes within the hour, and a run of several steps asks
# the mirror once.
lists_stamp="$state/.updated"
if [[ ! -f "$lists_stamp" ]] || [[ -n "$(find "$lists_stamp" -mmin +60)" ]]; then
  target_apt_update "$state" "$arch"
  touch "$lists_stamp"
fi

candidate() {
  target_apt "$state" "$arch" apt-cache policy "$1" | awk '$1 == "Candidate:" { print $2 }'
}

for package in "$@"; do
  if [[ "$package" == "linux-image-$arch" ]]; then
    # The meta package's first dependency is the versioned kernel image.
    package=$(target_apt "$state" "$arch" apt-cache depends "$package" |
      awk '$1 == "Depends:" && $2 ~ /^linux-image-/ { print $2; exit }')
    [[ -n "$package" ]] || { echo "no kernel behind linux-image-$arch" >&2; exit 1; }
  fi
  version=$(candidate "$package")
  [[ -n "$version" && "$version" != "(none)" ]] || { echo "$package: not in the archive" >&2; exit 1; }
  folder="$boot_cache/$arch/${package}_${version//:/%3a}"
  if [[ ! -f "$folder/.complete" ]]; then
    echo "fetching $package $version ($arch)" >&2
    rm -rf "$folder" "$folder.partial"
    mkdir -p "$folder.partial/deb"
    (cd "$folder.partial/deb" && target_apt "$state" "$arch" apt-get -qq download "$package:$arch=$version" >&2)
    dpkg-deb -x "$folder.partial"/deb/*.deb "$folder.partial"
    rm -rf "$folder.partial/deb"
    touch "$folder.partial/.complete"
    mv "$folder.partial" "$folder"
  fi
  echo "$folder"
done
