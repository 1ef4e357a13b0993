#!/usr/bin/env bash
# Cross-builds the agent for Linux on other processors (presets arm64, armhf
# and mipsel) and runs what it built under qemu-user: the unit tests and the
# end-to-end tests for arm64 and armhf, the unit tests for mipsel. Arguments:
# the targets to build (default: all three).
#
# Under qemu-user the netlink sock_diag socket is refused, so these runs count
# connections through the /proc fallback. What the emulator, not the agent,
# cannot do is marked in the tests themselves (skipped or expected to fail,
# with the reason) and listed at the end of each target's run.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(arm64 armhf mipsel)

scripts/install-deps.sh
scripts/install-cross-deps.sh "${targets[@]}"

# The tests' own notes on what runs differently under the emulator, from the
# log of the ctest run that just ended.
list_emulator_expectations() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  grep -hoE -e "expected (to fail )?under [^ ]+: .*" -e "the agent runs under .*" "$log" | sort -u | sed "s/^/  [$1] /" || true
}

proxy_port_tests="ProxyConnections"

for target in "${targets[@]}"; do
  started=$SECONDS
  cmake --preset "$target"
  cmake --build --preset "$target" -j2
  # Two at a time, except the cases that open connections on the proxy ports
  # and check that nobody else's changed meanwhile: they would count each
  # other's.
  ctest --preset "$target" -L unit -j2 -E "$proxy_port_tests"
  expectations=$(list_emulator_expectations "$target")
  ctest --preset "$target" -L unit -R "$proxy_port_tests"
  expectations+=$'\n'$(list_emulator_expectations "$target")
  echo "$target: expected under emulation (unit tests):"
  sort -u <<<"$expectations" | sed '/^$/d'
  if [[ "$target" != mipsel ]]; then
    ctest --preset "$target" -L e2e
    echo "$target: expected under emulation (end-to-end tests):"
    list_emulator_expectations "$target"
  fi
  echo "$target: built and tested in $((SECONDS - started)) s"
done
