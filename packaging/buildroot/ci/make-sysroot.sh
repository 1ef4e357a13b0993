#!/usr/bin/env bash
# Builds a target root for cross builds from Debian's packages of another
# architecture, the way Buildroot's staging directory holds the target's
# libraries and headers: the -dev packages the agent builds against and
# everything they need at link time, and the C++ run-time libraries, so that
# the staged agent runs with the sysroot alone (scripts/target-packages.sh
# unpacks them).
#
#   make-sysroot.sh ARCH [TLS]   prints the sysroot's path (e.g. ARCH=arm64)
#
# TLS is the TLS library of the image: openssl (the default), whose libcurl
# Debian packages, or mbedtls, for which Debian has no libcurl: it is built
# here from Debian's curl source, without Debian's patches, as Buildroot's
# libcurl package builds it (shared, over mbed TLS and zlib, with proxy
# support and the threaded resolver), and installed into the sysroot.
#
# Sysroots are kept under QUELLMOR_CACHE_DIR (scripts/cache-dir.sh), one per
# architecture, TLS library and key (scripts/cache-stamp.sh: the package
# versions, the curl source version and this script), so a second run only
# refreshes the indexes.
set -euo pipefail
scripts=$(dirname "$0")/../../../scripts
# shellcheck source=scripts/target-packages.sh
. "$scripts/target-packages.sh"
# shellcheck source=scripts/cache-dir.sh
. "$scripts/cache-dir.sh"
# shellcheck source=scripts/cache-stamp.sh
. "$scripts/cache-stamp.sh"

arch=${1:?usage: make-sysroot.sh ARCH [TLS]}
tls=${2:-openssl}
# The cross compiler links libstdc++ and libgcc_s from its own copies, which
# no -dev package here depends on; at run time (qemu with this sysroot as its
# prefix, or a Buildroot target) the agent needs the target's.
roots=(zlib1g-dev libc6-dev libstdc++6 libgcc-s1)
curl_source=""
case "$tls" in
  openssl)
    cache=$QUELLMOR_CACHE_DIR/sysroot-$arch
    roots+=(libcurl4-openssl-dev libssl-dev)
    ;;
  mbedtls)
    cache=$QUELLMOR_CACHE_DIR/sysroot-$arch-mbedtls
    roots+=(libmbedtls-dev)
    curl_source=$(cache_source_version curl)
    ;;
  *) echo "unknown TLS library $tls (openssl or mbedtls)" >&2; exit 2 ;;
esac

# build_libcurl ROOT ARCH: libcurl over mbed TLS, compiled against ROOT and
# installed into it (library, headers, libcurl.pc).
build_libcurl() {
  local root=$1 arch=$2 triplet work
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  work=$(mktemp -d)
  # Each step says itself when it fails: errexit does not hold in the left
  # side of ||.
  (
    cd "$work" || exit 1
    echo "building libcurl over mbed TLS for $arch from $curl_source" >&2
    apt-get source --download-only curl >fetch.log 2>&1 || { tail -n 20 fetch.log >&2; exit 1; }
    dpkg-source --skip-patches -x ./*.dsc src >>fetch.log 2>&1 || { tail -n 20 fetch.log >&2; exit 1; }
    cd src || exit 1
    export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig:$root/usr/share/pkgconfig
    export PKG_CONFIG_SYSROOT_DIR=$root
    CC="$triplet-gcc-12 --sysroot=$root" CFLAGS="-O2" ./configure --host="$triplet" \
      --build="$(./config.guess)" --prefix=/usr --libdir="/usr/lib/$triplet" \
      --enable-shared --disable-static --with-mbedtls --with-zlib --enable-proxy \
      --enable-threaded-resolver --with-random=/dev/urandom --disable-manual --disable-ntlm-wb \
      --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --without-ca-path \
      --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
      --without-libssh2 --without-librtmp --without-gssapi >configure.log 2>&1 ||
      { tail -n 40 configure.log >&2; exit 1; }
    make -j2 -C lib >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    {
      make -C lib install DESTDIR="$root" &&
        make -C include install DESTDIR="$root" &&
        make install-pkgconfigDATA DESTDIR="$root"
    } >>make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
    rm -f "$root/usr/lib/$triplet/libcurl.la"
  ) || { rm -rf "$work"; return 1; }
  rm -rf "$work"
}

state=$cache/apt
target_apt_update "$state" "$arch"

# Every package the roots depend on, recursively; virtual ones (<name>) are
# provided by a real one that is on the list as well.
mapfile -t packages < <(
  target_apt "$state" "$arch" apt-cache depends --recurse --no-recommends --no-suggests \
      --no-conflicts --no-breaks --no-replaces --no-enhances "${roots[@]}" |
    grep -v '^ ' | grep -v '^<' | sed "s/:$arch\$//" | sort -u)

# The same versions, built by the same script, give the same sysroot, which
# is then reused. A libcurl built here adds its source version.
versions=$(target_versions "$state" "$arch" "${packages[@]}")
key=$(cache_key "$arch" "$tls" "$versions" "$curl_source" -- "$0" "$scripts/target-packages.sh")
root=$cache/root-$key
if cache_fresh "$root" "$key"; then
  echo "$root"
  exit 0
fi

echo "making the $arch sysroot $root from ${#packages[@]} packages" >&2
unpack_packages "$state" "$arch" "$root" "${packages[@]}"
if [[ -n "$curl_source" ]]; then
  build_libcurl "$root" "$arch"
fi
cache_stamp "$root" "$key"

# Older sysroots of this architecture are no longer wanted.
find "$cache" -maxdepth 1 -name 'root-*' ! -path "$root" -exec rm -rf {} +
echo "$root"
