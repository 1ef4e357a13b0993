#!/usr/bin/env bash
# The Debian package's debug symbols, kept in a package of their own as
# Debian's debhelper keeps them (dh_strip, dh_gencontrol): the two steps that
# cmake/debug-symbols-cpack.cmake runs inside cpack.
#
#   dbgsym.sh split STAGING DEBUG_ROOT OBJCOPY STRIP READELF
#       Every ELF file in STAGING (cpack's tree of the package's files) is
#       stripped (scripts/split-debug-info.sh); its debug information goes to
#       DEBUG_ROOT/usr/lib/debug/.build-id/<first two hex digits of its build
#       id>/<the rest>.debug, where gdb, addr2line and debuginfod look.
#   dbgsym.sh build DEB DEBUG_ROOT CHANGELOG_GZ OUTPUT_DIR
#       Makes <package>-dbgsym_<version>_<arch>.deb of the package DEB in
#       OUTPUT_DIR from DEBUG_ROOT, with the control fields dh_gencontrol
#       gives such a package, and prints its path. Its name, version,
#       architecture and maintainer are read from DEB, so that they are
#       whatever CPack gave the package.
#
# The build is reproducible: every file's time is SOURCE_DATE_EPOCH, or,
# when that is unset, the date of the newest entry of CHANGELOG_GZ (as
# dpkg-buildpackage does); owners are root, entries are sorted (dpkg-deb
# sorts them) and compressed by one thread, since a multi-threaded xz stream
# differs with the number of processors.
set -euo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

fail() {
  echo "dbgsym.sh: $*" >&2
  exit 1
}

is_elf() {
  [[ -f "$1" && ! -L "$1" ]] && cmp -s -n 4 "$1" <(printf '\177ELF')
}

split() {
  local staging=$1 debug_root=$2 objcopy=$3 strip=$4 readelf=$5 file id
  rm -rf "$debug_root"
  mkdir -p "$debug_root"
  while IFS= read -r -d '' file; do
    is_elf "$file" || continue
    id=$("$readelf" --notes "$file" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
    [[ ${#id} -gt 2 ]] || fail "$file has no build id: link it with --build-id"
    "$scripts/split-debug-info.sh" "$objcopy" "$strip" "$file" \
      "$debug_root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
  done < <(find "$staging" -type f -print0 | LC_ALL=C sort -z)
}

field() { # DEB NAME
  dpkg-deb --field "$1" "$2"
}

build() {
  local deb=$1 debug_root=$2 changelog=$3 output_dir=$4
  local package version architecture maintainer source epoch root build_ids size out
  package=$(field "$deb" Package)
  version=$(field "$deb" Version)
  architecture=$(field "$deb" Architecture)
  maintainer=$(field "$deb" Maintainer)
  source=$(field "$deb" Source)
  [[ -n "$package" && -n "$version" && -n "$architecture" ]] || fail "$deb names no package"
  epoch=${SOURCE_DATE_EPOCH:-$(zcat "$changelog" | dpkg-parsechangelog -l- -STimestamp)}
  [[ "$epoch" =~ ^[0-9]+$ ]] || fail "no time for the package's files (SOURCE_DATE_EPOCH: '$epoch')"

  root=$debug_root.package
  rm -rf "$root"
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc"
  cp -a "$debug_root/usr" "$root/"
  # The documentation is the package's own: its copyright covers these files.
  ln -s "$package" "$root/usr/share/doc/$package-dbgsym"
  build_ids=$(find "$root/usr/lib/debug/.build-id" -name '*.debug' -printf '%h/%f\n' |
    sed 's|.*/\([0-9a-f][0-9a-f]\)/\([0-9a-f]*\)\.debug$|\1\2|' | LC_ALL=C sort | tr '\n' ' ')
  [[ -n "$build_ids" ]] || fail "no debug files in $debug_root"
  # Installed-Size as dpkg-gencontrol counts it: KiB per file, rounded up,
  # and one for every directory and link.
  size=$(find "$root/usr" \( -type f -printf '%s\n' \) -o -printf '1024\n' |
    awk '{ total += int(($1 + 1023) / 1024) } END { print total }')
  (cd "$root" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  {
    echo "Package: $package-dbgsym"
    echo "Source: ${source:-$package}"
    echo "Version: $version"
    echo "Auto-Built-Package: debug-symbols"
    echo "Architecture: $architecture"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $size"
    echo "Depends: $package (= $version)"
    echo "Section: debug"
    echo "Priority: optional"
    echo "Description: debug symbols for $package"
    echo "Build-Ids: ${build_ids% }"
  } >"$root/DEBIAN/control"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  find "$root" -exec touch --no-dereference --date="@$epoch" {} +

  mkdir -p "$output_dir"
  # The file name leaves out the version's epoch, as dpkg's own names do.
  out=$output_dir/${package}-dbgsym_${version#*:}_${architecture}.deb
  SOURCE_DATE_EPOCH=$epoch dpkg-deb --root-owner-group --threads-max=1 -Zxz \
    --build "$root" "$out" >/dev/null
  rm -rf "$root"
  echo "$out"
}

case "${1:-}" in
  split) [[ $# -eq 6 ]] || fail "usage: dbgsym.sh split STAGING DEBUG_ROOT OBJCOPY STRIP READELF"
    split "${@:2}" ;;
  build) [[ $# -eq 5 ]] || fail "usage: dbgsym.sh build DEB DEBUG_ROOT CHANGELOG_GZ OUTPUT_DIR"
    build "${@:2}" ;;
  *) fail "usage: dbgsym.sh split|build ..." ;;
esac
