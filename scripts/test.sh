#!/usr/bin/env bash
# Builds and runs every test; what CI runs (.ci/run).
#
#   scripts/test.sh           the full run: format and lint, the default build
#                             with unit and end-to-end tests, the unit tests
#                             under AddressSanitizer and UBSan, unit and
#                             end-to-end tests under ThreadSanitizer, the
#                             portable fallbacks, each fuzz target for
#                             QUELLMOR_FUZZ_SECONDS (here 30), the Windows
#                             build under Wine, what ships to Linux nodes, the
#                             lean static agent, the arm64, armhf and
#                             mipsel builds under qemu-user, a second build
#                             of what ships compared byte for byte with the
#                             first, and two booted
#                             nodes under qemu-system (arm64 BusyBox, Debian
#                             12 with systemd), and the control center's page
#                             in headless Chromium
#   scripts/test.sh --quick   format and lint, then the default build with its
#                             unit and end-to-end tests: for everyday work
#
# Every step runs, whether or not one before it failed; the run ends with a
# table of the steps, their results and the seconds each took, and fails when
# a step failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

names=() results=() seconds=()
run_started=$SECONDS

# step NAME COMMAND...: runs one step and records its result and time.
step() {
  local name=$1 started=$SECONDS status=0
  shift
  echo "==== $name" >&2
  "$@" || status=$?
  names+=("$name") seconds+=($((SECONDS - started)))
  if [[ $status -eq 0 ]]; then results+=(passed); else results+=("FAILED ($status)"); fi
  echo "==== $name: ${results[-1]} in ${seconds[-1]} s" >&2
}

# beside NAME COMMAND...: starts a step in the background, its output kept
# until await_step NAME prints it and records the step.
declare -A beside_pids=() beside_started=()
beside_logs=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-test.XXXXXX")
trap 'rm -rf "$beside_logs"' EXIT
beside() {
  local name=$1
  shift
  echo "==== $name: started beside the steps that follow" >&2
  beside_started[$name]=$SECONDS
  {
    local status=0
    "$@" >"$beside_logs/$name.log" 2>&1 || status=$?
    # The step's own time, not the time until it is awaited.
    echo $((SECONDS - beside_started[$name])) >"$beside_logs/$name.seconds"
    exit $status
  } &
  beside_pids[$name]=$!
}

await_step() {
  local name=$1 status=0
  wait "${beside_pids[$name]}" || status=$?
  echo "==== $name (ran beside)" >&2
  cat "$beside_logs/$name.log" >&2
  names+=("$name (beside)") seconds+=("$(cat "$beside_logs/$name.seconds" 2>/dev/null || echo '?')")
  if [[ $status -eq 0 ]]; then results+=(passed); else results+=("FAILED ($status)"); fi
  echo "==== $name: ${results[-1]} in ${seconds[-1]} s" >&2
}

print_table() {
  local i failed=0
  printf '\n%-24s %-12s %8s\n' step result seconds
  for i in "${!names[@]}"; do
    printf '%-24s %-12s %8s\n' "${names[i]}" "${results[i]}" "${seconds[i]}"
    [[ "${results[i]}" == passed ]] || failed=1
  done
  printf '%-24s %-12s %8s\n' total "" $((SECONDS - run_started))
  return $failed
}

workflow() { cmake --workflow --preset "$1"; }

if [[ $quick -eq 1 ]]; then
  step install scripts/install-deps.sh
else
  # What the native builds need comes first, with the arm64 and armhf
  # libraries: adding those brings the machine's own C library and its kin to
  # the archive's version, which must not happen under a running compile.
  # The rest (cross compilers, Wine, packaging and lean tools, the mipsel
  # sysroot) only adds packages, and downloads while the native steps
  # compile. Each step's own script asks again for its part, which then costs
  # only a look at dpkg's state.
  step install scripts/install-deps.sh arm64 armhf
  beside install-tools scripts/install-deps.sh windows packaging lean mipsel boot browser reproducible
fi
step lint scripts/lint.sh
step default workflow default
if [[ $quick -eq 0 ]]; then
  step asan workflow asan
  # ThreadSanitizer over the unit and the end-to-end tests: the agent's own
  # threads (heartbeat task, name resolution) and those of the HTTP library.
  step tsan workflow tsan
  # The portable fallbacks of the C library's optional calls, built and
  # tested on a C library that has the calls.
  step fallbacks workflow fallbacks
  # Each fuzz target a CTest test of QUELLMOR_FUZZ_SECONDS, all three at once
  # on the two cores: 30 s each here (the build's default is 60), which
  # keeps the whole run inside CI's time with the reproducibility step.
  step fuzz env QUELLMOR_FUZZ_SECONDS="${QUELLMOR_FUZZ_SECONDS:-30}" cmake --workflow --preset fuzz
  await_step install-tools
  # The booted nodes' kernels, BusyBox and the Debian node's disk (mostly
  # downloads and debootstrap: the boot preset's tests labelled boot-parts)
  # are made while the steps below compile.
  beside boot-parts scripts/test-boot.sh --parts
  # The control center's page in headless Chromium, installed just above.
  step browser ctest --preset browser
  step windows scripts/test-windows.sh
  # Shipping to Linux nodes: install rules, systemd unit, BusyBox init
  # script, the arm64 Buildroot-style build and the Debian package.
  step packaging scripts/test-packaging.sh
  step lean scripts/test-lean.sh
  step cross scripts/test-cross.sh
  # What ships, built again from a clone in another folder, another umask,
  # time zone and locale, and compared byte for byte with what the steps
  # above built.
  step reproducible scripts/test-reproducible.sh
  # Real kernels and real init systems: the lean arm64 agent on a BusyBox
  # node, the Debian package on a systemd node, both under qemu-system (the
  # boot preset's tests, whose parts are then in the cache).
  await_step boot-parts
  step boot scripts/test-boot.sh
fi
print_table
