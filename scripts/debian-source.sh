# shellcheck shell=bash
# Sourced by the scripts that build a library from Debian's source package
# into a folder of the cache (build-curl-lean.sh, build-mbedtls-lean.sh).
# The folder holds lib/ and include/, and built-from, the line that names
# what they were built from; a build that finds the line it would write
# returns at once. Each function ends the script on a failure.

# source_dsc PACKAGE: the URL of the package's .dsc, read from the package
# lists without a download; its name gives the source version.
source_dsc() {
  local url
  url=$(apt-get source --print-uris "$1" 2>/dev/null | grep -o "'[^']*\.dsc'" | tr -d "'" | head -n1)
  [[ -n "$url" ]] || { echo "no $1 source package: a deb-src entry is missing" >&2; exit 1; }
  echo "$url"
}

# built_already DEST LIBRARY WANTED: whether DEST holds lib/LIBRARY built as
# the line WANTED says.
built_already() {
  [[ -f "$1/lib/$2" && -f "$1/built-from" && "$(cat "$1/built-from")" == "$3" ]]
}

# unpack_source DEST PACKAGE [DPKG-SOURCE OPTION]...: empties DEST, unpacks
# the package's source into DEST/work/src and changes into that folder.
unpack_source() {
  local dest=$1 package=$2
  shift 2
  rm -rf "$dest/work" "${dest:?}/lib" "${dest:?}/include" "$dest/built-from"
  mkdir -p "$dest/work"
  cd "$dest/work" || exit 1
  apt-get source --download-only "$package" >fetch.log 2>&1 || { tail -n 20 fetch.log >&2; exit 1; }
  dpkg-source "$@" -x ./*.dsc src >>fetch.log 2>&1 || { tail -n 20 fetch.log >&2; exit 1; }
  cd src || exit 1
}

# finish_build DEST WANTED: marks DEST's build finished, as WANTED says.
finish_build() {
  rm -rf "$1/work"
  echo "$2" >"$1/built-from"
}
