#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the warning-free
# build with unit and end-to-end tests, the unit tests again under
# AddressSanitizer and UBSan, unit and end-to-end tests under ThreadSanitizer,
# the build with the portable fallbacks, each fuzz target for a bounded time
# (QUELLMOR_FUZZ_SECONDS, default 60), the Windows build under Wine, what ships
# to Linux nodes, the cross builds under qemu and the lean static agent.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-format.sh

build_and_test() {
  cmake --preset "$1"
  cmake --build --preset "$1"
  ctest --preset "$1"
}

build_and_test default

build_and_test asan

# ThreadSanitizer over the unit and the end-to-end tests: the agent's own
# threads (heartbeat task, name resolution) and those of the HTTP library.
build_and_test tsan

# The portable fallbacks of the C library's optional calls, built and tested
# on a C library that has the calls.
build_and_test fallbacks

cmake --preset fuzz
cmake --build --preset fuzz
scripts/fuzz.sh "${QUELLMOR_FUZZ_SECONDS:-60}"

# The Windows agent: cross-built with mingw-w64, its unit and end-to-end tests
# run under Wine.
scripts/test-windows.sh -j2

# Shipping to Linux nodes: install rules, systemd unit, BusyBox init script,
# the arm64 Buildroot-style build and the Debian package.
scripts/test-packaging.sh

# The lean static agent.
scripts/test-lean.sh

# Linux on arm64, armhf and mipsel: cross-built, tests run under qemu-user.
scripts/test-cross.sh
