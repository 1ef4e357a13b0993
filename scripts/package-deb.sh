#!/usr/bin/env bash
# Prints the path of the .deb that cpack makes in a configured package tree,
# under the name the tree's configure step gave it (cmake/packaging.cmake
# writes it to packaging/deb-file-name), so that no check guesses the version
# or the architecture. Fails when the tree names no Debian package.
# With "dbgsym", the path of the package's debug symbols, whose name cpack
# itself writes to packaging/dbgsym-file-name (cmake/debug-symbols.cmake):
# it fails until cpack has run.
#
#   scripts/package-deb.sh TREE [dbgsym]
set -euo pipefail
tree=${1:?usage: package-deb.sh TREE [dbgsym]}
name_file=$tree/packaging/deb-file-name
[[ "${2:-}" != dbgsym ]] || name_file=$tree/packaging/dbgsym-file-name
[[ -s "$name_file" ]] || { echo "$tree names no Debian package ($name_file)" >&2; exit 1; }
echo "$tree/$(<"$name_file")"
