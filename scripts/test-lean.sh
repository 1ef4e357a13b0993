#!/usr/bin/env bash
# The lean agent (workflow preset "lean"): one static executable with a
# libcurl that speaks only HTTP and HTTPS, built from Debian's source once and
# kept in the cache directory. Builds the agent with the unit tests of the
# modules the lean build changes (HTTP: its libcurl; log: libbacktrace from
# GCC's source in a static binary), checks that the agent needs no shared
# library, and runs those unit tests and every end-to-end test against it.
# (The build without libbacktrace, whose traces are reduced, is the preset
# "fallbacks".)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh lean
cmake --workflow --preset lean
