#!/usr/bin/env bash
# The source tarball of the checked-out commit, the one a Buildroot package
# builds from: quellmor-<version>.tar.gz in OUT_DIR, its path printed.
#
#   scripts/source-tarball.sh OUT_DIR
#
# It carries .version (scripts/build-identity.sh's lines), so that a build
# from it names itself as a build from the checkout does. Byte for byte the
# same on every run: git archive gives its members the commit's time, sorted
# names and fixed owners, and gzip -n records no name or time. A tree with
# uncommitted changes is refused: the tarball would not hold them.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: source-tarball.sh OUT_DIR}

git update-index -q --refresh >/dev/null 2>&1 || true
git diff-index --quiet HEAD -- ||
  { echo "source-tarball: the tree has uncommitted changes; commit them first" >&2; exit 1; }
version=$(scripts/build-identity.sh --field version)
lines=$(scripts/build-identity.sh)
name=quellmor-$version
mkdir -p "$out"
tarball=$(cd "$out" && pwd)/$name.tar.gz
git archive --format=tar --prefix="$name/" --add-virtual-file="$name/.version:$lines
" HEAD | gzip -9n >"$tarball.tmp"
mv "$tarball.tmp" "$tarball"
echo "$tarball"
