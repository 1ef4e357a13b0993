#!/usr/bin/env bash
# Cross-builds the agent for Linux on other processors (presets arm64, armhf
# and mipsel) and runs what it built under qemu-user: the unit and end-to-end
# tests for arm64 and armhf, the unit tests for mipsel. The static arm64 agent
# (preset lean-arm64) runs its heartbeat cycle and stop under qemu-user with
# and without -L, and is checked for the C library it carries. Arguments: the
# targets to build (default: all four).
#
# A target's tests, which under the emulator spend much of their time waiting
# on the agent's schedule, run while the next target compiles; each target's
# test output is printed whole once its tests end.
#
# Under qemu-user the netlink sock_diag socket is refused, so these runs count
# connections through the /proc fallback. What the emulator, not the agent,
# cannot do is marked in the tests themselves (skipped or expected to fail,
# with the reason) and listed after each target's tests.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(lean-arm64 arm64 armhf mipsel)

groups=()
for target in "${targets[@]}"; do
  case "$target" in
    lean-arm64) groups+=(lean arm64) ;;
    *) groups+=("$target") ;;
  esac
done
scripts/install-deps.sh "${groups[@]}"

logs=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-cross.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# The tests' own notes on what runs differently under the emulator, from the
# log of the ctest run that just ended.
list_emulator_expectations() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  echo "$1: expected under emulation:"
  grep -hoE -e "expected (to fail )?under [^ ]+: .*" -e "the agent runs under .*" "$log" |
    sort -u | sed "s/^/  [$1] /" || true
}

test_target() {
  local started=$SECONDS status=0
  ctest --preset "$1" || status=$?
  list_emulator_expectations "$1"
  echo "$1: tests ran in $((SECONDS - started)) s"
  return $status
}

# report TARGET PID: waits for the target's tests and prints their output.
report() {
  local status=0
  wait "$2" || status=$?
  cat "$logs/$1.log"
  [[ $status -eq 0 ]] || echo "$1: tests FAILED" >&2
  return $status
}

failed=0
pending_target="" pending_pid=""
for target in "${targets[@]}"; do
  started=$SECONDS
  cmake --preset "$target"
  cmake --build --preset "$target"
  echo "$target: configured and built in $((SECONDS - started)) s"
  if [[ -n "$pending_pid" ]]; then
    report "$pending_target" "$pending_pid" || failed=1
  fi
  test_target "$target" >"$logs/$target.log" 2>&1 &
  pending_target=$target pending_pid=$!
done
report "$pending_target" "$pending_pid" || failed=1
exit $failed
