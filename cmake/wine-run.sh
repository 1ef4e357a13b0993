#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs a test program under Wine's
# loader (the first argument) and passes on its output and exit status.
#
# Under many short-lived processes, Wine 8 now and then fails to start a
# program at all: the loader ends with status 1 before the program has run,
# having written nothing to standard output (at most "wine client error:0:
# recvmsg: Connection reset by peer" to standard error). Such a start, and
# only such a start, is tried again, at most twice, with a note on standard
# error. A test program that ran has printed GoogleTest's first line by the
# time it could fail, so a real failure is never retried.
set -u
loader=$1
shift
output=$(mktemp "${TMPDIR:-/tmp}/quellmor-wine-run.XXXXXX") || exit 125
trap 'rm -f "$output"' EXIT

for attempt in 1 2 3; do
  "$loader" "$@" >"$output"
  status=$?
  if [[ $status -ne 1 || -s $output || $attempt -eq 3 ]]; then
    break
  fi
  echo "wine-run: Wine did not start $1 (status 1, no output); starting it again" >&2
done
cat "$output"
exit "$status"
