#!/usr/bin/env bash
# Runs every built fuzz target for the given number of seconds each, as many
# at a time as the machine has processors; each target's output is printed
# whole when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
logs=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-fuzz.XXXXXX")
trap 'rm -rf "$logs"' EXIT

fuzz_one() {
  local target=$1 name corpus seeds
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  seeds="fuzz/seeds/${name#fuzz_}"
  mkdir -p "$corpus"
  [[ -d "$seeds" ]] || seeds=""
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" ${seeds:+"$seeds"}
}

shopt -s nullglob
targets=()
for target in build/fuzz/fuzz/fuzz_*; do
  [[ -x "$target" && -f "$target" ]] && targets+=("$target")
done
[[ ${#targets[@]} -gt 0 ]] || { echo "no fuzz targets in build/fuzz/fuzz" >&2; exit 1; }

failed=0
slots=$(nproc)
for ((first = 0; first < ${#targets[@]}; first += slots)); do
  pids=()
  for target in "${targets[@]:first:slots}"; do
    fuzz_one "$target" >"$logs/$(basename "$target").log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    target=${targets[first + i]}
    status=0
    wait "${pids[i]}" || status=$?
    cat "$logs/$(basename "$target").log" >&2
    [[ $status -eq 0 ]] || { echo "$(basename "$target"): FAILED ($status)" >&2; failed=1; }
  done
done
exit $failed
