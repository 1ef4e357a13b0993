#!/usr/bin/env bash
# The Buildroot package takes this tree's package version and build identity
# from scripts/build-identity.sh, as the other builds do: its make file as
# Buildroot reads it names both.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need make

package_make=(make -s -f packaging/buildroot/ci/buildroot.mk
  BR2_EXTERNAL_QUELLMOR_PATH="$source_dir/packaging/buildroot")
version=$(scripts/build-identity.sh --field version)
identity=$(scripts/build-identity.sh --field identity)
mk_version=$("${package_make[@]}" print-QUELLMOR_VERSION)
conf_opts=$("${package_make[@]}" print-QUELLMOR_CONF_OPTS)
echo "QUELLMOR_VERSION = $mk_version"
[[ "$mk_version" == "$version" ]] ||
  fail "the Buildroot package's version is '$mk_version', the tree's is '$version'"
[[ " $conf_opts " == *" -DQUELLMOR_BUILD_IDENTITY=$identity "* ]] ||
  fail "the Buildroot package does not hand the build its identity $identity: $conf_opts"
