#!/usr/bin/env bash
# Builds mbed TLS from Debian's source package as a TLS client and nothing
# more, for the lean agent, and installs its three static libraries with the
# headers (and the configuration they were built with) under DEST (lib/,
# include/).
#
#   scripts/build-mbedtls-lean.sh DEST [CC]
#
# Debian's libmbedtls-dev carries the whole library, server side, DTLS, PSA,
# a dozen ciphers and curves, built without a section per function, so that
# the linker keeps whole files of it. This build keeps what a client of
# HTTPS servers needs: TLS 1.2 with ECDHE (RSA and ECDSA certificates) and
# RSA key exchange, AES (GCM and CBC) and ChaCha20-Poly1305, the NIST curves
# P-256, P-384 and P-521 and X25519, certificate chains read from a PEM file
# and checked (signatures, dates, usage, host names), and the error texts
# that libcurl passes on. It is optimised for size, with a section per
# function and per object.
#
# CC is the C compiler of the target (default gcc); a cross compiler builds
# for its own target, with the binutils of that target. Debian's source
# needs a deb-src entry (scripts/install-deps.sh lean adds one). A finished
# build is kept: when DEST holds one made from the same source version and
# compiler, with this script and the same configuration, the script returns
# at once. DEST/built-from holds that build's key (scripts/cache-stamp.sh);
# whatever is built on it (libcurl) takes it into its own key.
set -euo pipefail

dest=${1:?usage: build-mbedtls-lean.sh DEST [CC]}
cc=${2:-gcc}

command -v "$cc" >/dev/null || { echo "missing compiler $cc" >&2; exit 1; }
host=$("$cc" -dumpmachine)
ar="ar"
if [[ "$host" != "$(gcc -dumpmachine)" ]]; then
  ar="$host-ar"
  command -v "$ar" >/dev/null || { echo "missing $ar for $host" >&2; exit 1; }
fi
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/debian-source.sh
. "$here/debian-source.sh"
source_version=$(cache_source_version mbedtls)

# Options of the library's default configuration that a TLS client of the
# control center never reaches.
unset_options=(
  # Server side, DTLS and its timers, and what only a server keeps.
  MBEDTLS_SSL_SRV_C MBEDTLS_SSL_CACHE_C MBEDTLS_SSL_COOKIE_C MBEDTLS_SSL_TICKET_C
  MBEDTLS_SSL_PROTO_DTLS MBEDTLS_SSL_DTLS_ANTI_REPLAY MBEDTLS_SSL_DTLS_HELLO_VERIFY
  MBEDTLS_SSL_DTLS_CLIENT_PORT_REUSE MBEDTLS_SSL_DTLS_BADMAC_LIMIT MBEDTLS_TIMING_C MBEDTLS_NET_C
  # TLS 1.0 and 1.1 (the agent asks for 1.2 at least) and what they alone use.
  MBEDTLS_SSL_PROTO_TLS1 MBEDTLS_SSL_PROTO_TLS1_1 MBEDTLS_SSL_CBC_RECORD_SPLITTING
  MBEDTLS_MD5_C MBEDTLS_RIPEMD160_C
  # Renegotiation (libcurl turns it off), and extensions libcurl never asks for.
  MBEDTLS_SSL_RENEGOTIATION MBEDTLS_SSL_TRUNCATED_HMAC MBEDTLS_SSL_EXPORT_KEYS
  MBEDTLS_SSL_CONTEXT_SERIALIZATION MBEDTLS_SSL_ALL_ALERT_MESSAGES
  # Key exchanges with pre-shared keys, finite-field and static ECDH.
  MBEDTLS_KEY_EXCHANGE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_DHE_PSK_ENABLED
  MBEDTLS_KEY_EXCHANGE_ECDHE_PSK_ENABLED MBEDTLS_KEY_EXCHANGE_RSA_PSK_ENABLED
  MBEDTLS_KEY_EXCHANGE_DHE_RSA_ENABLED MBEDTLS_KEY_EXCHANGE_ECDH_ECDSA_ENABLED
  MBEDTLS_KEY_EXCHANGE_ECDH_RSA_ENABLED MBEDTLS_DHM_C
  # Ciphers and modes no TLS 1.2 suite of a current server uses.
  MBEDTLS_ARC4_C MBEDTLS_BLOWFISH_C MBEDTLS_CAMELLIA_C MBEDTLS_DES_C MBEDTLS_XTEA_C
  MBEDTLS_CCM_C MBEDTLS_CIPHER_MODE_CFB MBEDTLS_CIPHER_MODE_OFB MBEDTLS_CIPHER_MODE_XTS
  MBEDTLS_CIPHER_PADDING_ONE_AND_ZEROS MBEDTLS_CIPHER_PADDING_ZEROS_AND_LEN
  MBEDTLS_CIPHER_PADDING_ZEROS MBEDTLS_PADLOCK_C
  # Curves outside the ones servers offer.
  MBEDTLS_ECP_DP_SECP192R1_ENABLED MBEDTLS_ECP_DP_SECP224R1_ENABLED
  MBEDTLS_ECP_DP_SECP192K1_ENABLED MBEDTLS_ECP_DP_SECP224K1_ENABLED
  MBEDTLS_ECP_DP_SECP256K1_ENABLED MBEDTLS_ECP_DP_BP256R1_ENABLED MBEDTLS_ECP_DP_BP384R1_ENABLED
  MBEDTLS_ECP_DP_BP512R1_ENABLED MBEDTLS_ECP_DP_CURVE448_ENABLED
  # Signing, key generation and writing: the agent has no key of its own.
  MBEDTLS_ECDSA_DETERMINISTIC MBEDTLS_HMAC_DRBG_C MBEDTLS_GENPRIME MBEDTLS_HKDF_C
  MBEDTLS_PEM_WRITE_C MBEDTLS_X509_CREATE_C MBEDTLS_X509_CRT_WRITE_C MBEDTLS_X509_CSR_WRITE_C
  MBEDTLS_X509_CSR_PARSE_C MBEDTLS_X509_CRL_PARSE_C MBEDTLS_PKCS5_C MBEDTLS_PKCS12_C
  MBEDTLS_PK_RSA_ALT_SUPPORT
  # The PSA key store, test data and self tests, the feature list.
  MBEDTLS_PSA_CRYPTO_C MBEDTLS_PSA_CRYPTO_STORAGE_C MBEDTLS_PSA_ITS_FILE_C MBEDTLS_CERTS_C
  MBEDTLS_SELF_TEST MBEDTLS_VERSION_FEATURES MBEDTLS_DEBUG_C
)
# libcurl calls into mbed TLS from several threads, as Debian's build allows.
set_options=(MBEDTLS_THREADING_C MBEDTLS_THREADING_PTHREAD)
cflags="-Os -g1 -ffunction-sections -fdata-sections"

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
# The debug information names the sources where they would be installed, not
# this machine's cache: the same bytes from any cache directory.
cflags+=" -ffile-prefix-map=$dest=/usr/src/mbedtls"
# The option lists are the script's own text, and so part of its key.
key=$(cache_key "$source_version" "$host" "$(cache_file_version "$(command -v "$cc")")" \
  "$(cache_file_version "$(command -v "$ar")")" -- "$0" "$here/debian-source.sh")
cache_fresh "$dest" "$key" lib/libmbedtls.a lib/libmbedx509.a lib/libmbedcrypto.a && exit 0

echo "fetching and building $source_version for $host" >&2
unpack_source "$dest" mbedtls
for option in "${unset_options[@]}"; do
  python3 scripts/config.py unset "$option"
done
for option in "${set_options[@]}"; do
  python3 scripts/config.py set "$option"
done
make -j"$(nproc)" -C library CC="$cc" AR="$ar" CFLAGS="$cflags" static >make.log 2>&1 ||
  { tail -n 40 make.log >&2; exit 1; }

mkdir -p "$dest/lib" "$dest/include"
cp library/libmbedtls.a library/libmbedx509.a library/libmbedcrypto.a "$dest/lib/"
cp -r include/mbedtls include/psa "$dest/include/"

cd "$dest"
finish_build "$dest" "$key"
