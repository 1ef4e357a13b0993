#!/usr/bin/env bash
# The lean agent (preset "lean"): one static executable with a libcurl that
# speaks only HTTP and HTTPS. Builds that libcurl from Debian's source once
# (kept in QUELLMOR_CACHE_DIR, default /var/cache/quellmor), builds the agent
# with the unit tests of the modules the lean build changes (HTTP: its libcurl;
# log: libbacktrace from GCC's source in a static binary), checks that the
# agent needs no shared library, and runs those unit tests and every
# end-to-end test against it. (The build without libbacktrace, whose traces
# are reduced, is the preset "fallbacks" of scripts/test.sh.)
set -euo pipefail
cd "$(dirname "$0")/.."

QUELLMOR_LEAN=1 scripts/install-deps.sh

jobs=(-j2)
tests=(quellmor http_test log_test log_trace_test restart_test)

cmake --preset lean
cmake --build --preset lean "${jobs[@]}" --target "${tests[@]}"
agent=build/lean/apps/quellmor/quellmor
if readelf -d "$agent" | grep -q NEEDED; then
  echo "$agent is not self-contained:" >&2
  readelf -d "$agent" | grep NEEDED >&2
  exit 1
fi
# Test programs that were not built are listed without a label and left out.
ctest --preset lean -L 'unit|e2e'
