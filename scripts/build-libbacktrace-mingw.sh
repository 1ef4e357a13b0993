#!/usr/bin/env bash
# Builds GCC's libbacktrace for the x86_64-w64-mingw32 target, which Debian
# ships none of, from Debian's gcc-12-source; see build-libbacktrace.sh.
#
#   scripts/build-libbacktrace-mingw.sh DEST [CC]
set -euo pipefail
exec "$(dirname "$0")/build-libbacktrace.sh" "${1:?usage: build-libbacktrace-mingw.sh DEST [CC]}" \
  "${2:-x86_64-w64-mingw32-gcc-posix}"
