#!/usr/bin/env bash
# Cross-builds the agent for Windows x64 and runs its unit tests and the
# end-to-end tests of quellmor.exe under Wine: the workflow preset "windows".
#
# Wine runs in a fresh prefix in a temporary directory, without a display;
# one wineserver is kept running for the whole run so that each of the many
# short-lived test processes starts quickly. A test that fails under Wine runs
# once more (the test preset's repeat until-pass), and only a second failure
# fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows

wine_dir=/usr/lib/wine
export QUELLMOR_WINE="$wine_dir/wine64"
# No Mono or Gecko: nothing here needs them, and asking for them slows the
# creation of the prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quellmor-wine.XXXXXX")
export WINEPREFIX

stop_wine() {
  "$wine_dir/wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap stop_wine EXIT

"$wine_dir/wineserver" -p
# The prefix is created once, up front, instead of inside the first test, by
# an ordinary command: "wineboot --init" after "wineserver -p" leaves two
# services.exe behind, and service calls then fail at random (error 1060).
# The persistent wineserver keeps the prefix, and so its services, alive
# between the tests' short-lived processes.
timeout 300 "$QUELLMOR_WINE" cmd /c exit >/dev/null 2>&1

cmake --workflow --preset windows
