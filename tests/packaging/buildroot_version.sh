#!/usr/bin/env bash
# The Buildroot package's version is the project's (CMakeLists.txt), which
# Buildroot cannot read: a release that changes one must change the other.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
version=${QUELLMOR_VERSION:?names the project version}

mk=packaging/buildroot/package/quellmor/quellmor.mk
mk_version=$(sed -n 's/^QUELLMOR_VERSION *= *//p' "$mk")
[[ -n "$mk_version" ]] || fail "$mk sets no QUELLMOR_VERSION"
[[ "$mk_version" == "$version" ]] ||
  fail "$mk says QUELLMOR_VERSION = $mk_version, CMakeLists.txt says $version"
