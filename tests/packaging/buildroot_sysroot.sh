#!/usr/bin/env bash
# The arm64 staging directory the Buildroot-style build compiles against,
# made from Debian's arm64 packages; its path is left for packaging.buildroot.
#
#   buildroot_sysroot.sh [TLS]   TLS: the image's TLS library, openssl (the
#                                default) or mbedtls
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
tls=${1:-openssl}
name=buildroot_sysroot
[[ "$tls" == openssl ]] || name+=_$tls
fresh_work "$name"

sysroot=$(packaging/buildroot/ci/make-sysroot.sh arm64 "$tls")
[[ -d "$sysroot/usr/include" ]] || fail "make-sysroot.sh printed '$sysroot', which holds no usr/include"
# The image's libcurl runs on its TLS library and no other.
libcurl=$(readlink -f "$sysroot/usr/lib/aarch64-linux-gnu/libcurl.so")
tls_needed=$(readelf -d "$libcurl" | sed -n 's/.*(NEEDED).*\[\(libssl\|libmbedtls\|libgnutls\)[.].*/\1/p')
declare -A tls_library=([openssl]=libssl [mbedtls]=libmbedtls)
[[ "$tls_needed" == "${tls_library[$tls]}" ]] || fail "the sysroot's libcurl needs '$tls_needed', not ${tls_library[$tls]}"
echo "$sysroot" >"$work/path"
echo "sysroot: $sysroot"
