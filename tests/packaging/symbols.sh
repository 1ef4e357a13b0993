#!/usr/bin/env bash
# A packaged agent's stack trace turned back into names: the .deb and its
# dbgsym package installed in an empty root, the installed (stripped) agent's
# trace symbolised with the installed debug symbols
# (tests/support/symbolized_trace.sh), and the same names from every way the
# script takes the symbols. Without them the script must refuse, not pass the
# addresses off as a result.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need dpkg dpkg-deb addr2line readelf c++filt timeout
fresh_work symbols

deb=$(deb_path)
dbgsym=$(dbgsym_path)
[[ -f "$deb" && -f "$dbgsym" ]] || fail "no $deb and $dbgsym from packaging.deb"
root=$work/dpkg-root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
out=$(dpkg --root="$root" --force-script-chrootless --force-depends -i "$deb" "$dbgsym" 2>&1) ||
  fail "dpkg -i failed: $out"
agent=$root/usr/bin/quellmor

tests/support/symbolized_trace.sh "$work" "$agent" --debug-dir "$root/usr/lib/debug" "$agent"

# The dbgsym package itself, the build id, the debug file: the same names.
symbolize=("$source_dir/scripts/symbolize-trace.sh")
id=$(readelf --notes "$agent" | sed -n 's/^ *Build ID: *//p')
debug_file=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
for way in "--dbgsym $dbgsym $agent" "--debug-dir $root/usr/lib/debug $id" "$debug_file"; do
  # shellcheck disable=SC2086 # the options and the argument of each way
  named=$("${symbolize[@]}" $way <"$work/trace") || fail "symbolize-trace.sh $way failed"
  [[ "$named" == "$(<"$work/named")" ]] || fail "symbolize-trace.sh $way gave: $named"
done

# Without the symbols there are no names to give: a failure, not the input.
empty=$work/no-symbols
mkdir -p "$empty"
if "${symbolize[@]}" --debug-dir "$empty" "$agent" <"$work/trace" >/dev/null 2>&1; then
  fail "symbolize-trace.sh succeeded without any debug symbols"
fi
