#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the warning-free
# build with unit and end-to-end tests, the unit tests again under
# AddressSanitizer and UBSan, each fuzz target for a bounded time
# (QUELLMOR_FUZZ_SECONDS, default 60), and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh

cmake --preset default
cmake --build --preset default
ctest --preset default

cmake --preset asan
cmake --build --preset asan
ctest --preset asan

cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh "${QUELLMOR_FUZZ_SECONDS:-60}"

# The Windows agent: cross-built with mingw-w64, its unit and end-to-end tests
# run under Wine.
scripts/test-windows.sh -j2

# Linux on arm64, armhf and mipsel: cross-built, tests run under qemu-user.
scripts/test-cross.sh
