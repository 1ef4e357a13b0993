#!/usr/bin/env bash
# The arm64 staging directory the Buildroot-style build compiles against,
# made from Debian's arm64 packages; its path is left for packaging.buildroot.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
fresh_work buildroot_sysroot

sysroot=$(packaging/buildroot/ci/make-sysroot.sh arm64)
[[ -d "$sysroot/usr/include" ]] || fail "make-sysroot.sh printed '$sysroot', which holds no usr/include"
echo "$sysroot" >"$work/path"
echo "sysroot: $sysroot"
