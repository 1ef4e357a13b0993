#!/usr/bin/env bash
# A packaged agent's stack trace turned back into names, the way
# docs/stack-traces.md tells it: the .deb and its dbgsym package installed in
# an empty root, the installed (stripped) agent run against a closed loopback
# port so that it logs "register request failed" with a trace of bare
# addresses, and that trace put through scripts/symbolize-trace.sh with the
# installed debug symbols. Without them the script must refuse, not pass the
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
if readelf --section-headers --wide "$agent" | grep -Eq ' \.(symtab|debug_info) '; then
  fail "the installed agent is not stripped: this check would prove nothing"
fi

# The agent registers at once; the refused connection is its first warn.
port=$("$QUELLMOR_PYTHON" -c \
  'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$work/agent.log
NODE_SECRET=symbols-check-secret timeout 60 "$agent" -control-url "http://127.0.0.1:$port" \
  -node-id symbols-check 2>"$log" &
agent_pid=$!
# One write holds the line and its trace: once the next entry has begun, or
# the agent has gone, the trace is whole.
for ((i = 0; i < 200; i++)); do
  grep -q 'register request failed' "$log" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" || true
trace=$(awk '/\tWARN\t.*\tregister request failed\t/ { inside = 1; print; next }
             inside && /^[0-9]{4}-/ { exit }
             inside' "$log")
[[ -n "$trace" ]] || fail "no \"register request failed\" entry in the agent's log: $(head -c 2000 "$log")"
printf 'the trace as the stripped agent logged it:\n%s\n' "$trace"
mapfile -t raw <<<"$trace"
[[ "${raw[1]}" =~ ^0x[0-9a-f]+$ && ${#raw[@]} -ge 5 ]] ||
  fail "expected a trace of bare addresses, the caller's caller included"

# The statement and the call that leads to it (in runAgent, which main
# calls), from the source itself.
statement=$(grep -n 'log.warn(events::kRegisterFailed' apps/quellmor/control_register.cpp | cut -d: -f1)
call=$(grep -n '^ *registerNode(' apps/quellmor/main.cpp | cut -d: -f1)
[[ -n "$statement" && -n "$call" ]] || fail "the log statement or its call moved: update this check"

symbolize=("$source_dir/scripts/symbolize-trace.sh")
named=$("${symbolize[@]}" --debug-dir "$root/usr/lib/debug" "$agent" <<<"$trace") ||
  fail "symbolize-trace.sh failed with the installed symbols"
printf 'symbolised:\n%s\n' "$named"
mapfile -t frames <<<"$named"
[[ "${frames[0]}" == "${raw[0]}" ]] || fail "the entry's own line changed: ${frames[0]}"
[[ "${frames[1]}" == quellmor::registerNode ]] || fail "first frame: ${frames[1]}"
[[ "${frames[2]}" == $'\t'*/apps/quellmor/control_register.cpp:"$statement" ]] ||
  fail "first frame's location: ${frames[2]}, not control_register.cpp:$statement"
[[ "${frames[3]}" == *runAgent && "${frames[4]}" == $'\t'*/apps/quellmor/main.cpp:"$call" ]] ||
  fail "the caller's frame: ${frames[3]} ${frames[4]}, not runAgent at main.cpp:$call"
[[ "${frames[-2]}" == main && "${frames[-1]}" =~ $'\t'.*/apps/quellmor/main\.cpp:[0-9]+$ ]] ||
  fail "the trace does not end at main in main.cpp: ${frames[-2]} ${frames[-1]}"
! grep -Eq '^0x' <<<"$named" || fail "addresses left unnamed"

# Every way the script takes the symbols gives the same names: the dbgsym
# package itself, the build id, the debug file.
id=$(readelf --notes "$agent" | sed -n 's/^ *Build ID: *//p')
debug_file=$root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
for way in "--dbgsym $dbgsym $agent" "--debug-dir $root/usr/lib/debug $id" "$debug_file"; do
  # shellcheck disable=SC2086 # the options and the argument of each way
  again=$("${symbolize[@]}" $way <<<"$trace") || fail "symbolize-trace.sh $way failed"
  [[ "$again" == "$named" ]] || fail "symbolize-trace.sh $way gave: $again"
done

# Without the symbols there are no names to give: a failure, not the input.
empty=$work/no-symbols
mkdir -p "$empty"
if "${symbolize[@]}" --debug-dir "$empty" "$agent" <<<"$trace" >/dev/null 2>&1; then
  fail "symbolize-trace.sh succeeded without any debug symbols"
fi
