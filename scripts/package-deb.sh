#!/usr/bin/env bash
# Prints the path of the .deb that cpack makes in a configured package tree,
# under the name the tree's configure step gave it (cmake/packaging.cmake
# writes it to packaging/deb-file-name), so that no check guesses the version
# or the architecture. Fails when the tree names no Debian package.
#
#   scripts/package-deb.sh TREE
set -euo pipefail
tree=${1:?usage: package-deb.sh TREE}
name_file=$tree/packaging/deb-file-name
[[ -s "$name_file" ]] || { echo "$tree names no Debian package ($name_file)" >&2; exit 1; }
echo "$tree/$(<"$name_file")"
