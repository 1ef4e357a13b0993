#!/usr/bin/env bash
# A stripped agent's stack trace turned back into names, as
# docs/stack-traces.md tells an operator to: a copy of AGENT, alone in a
# folder as on a node, runs against a closed loopback port, so that it logs
# "register request failed" with a trace of bare addresses, and that trace
# goes through scripts/symbolize-trace.sh with the given options and WHAT
# (the debug file, the binary or its build id). The copy has no debug file
# beside it: libbacktrace would follow the debug link there and name the
# frames itself.
# Fails unless the first frame becomes registerNode at the log statement's
# line, its caller runAgent at the line of the call, and the trace ends at
# main. Leaves the trace and the result in WORK/trace and WORK/named.
#
#   tests/support/symbolized_trace.sh WORK AGENT [OPTION...] WHAT
set -euo pipefail
work=${1:?usage: symbolized_trace.sh WORK AGENT [OPTION...] WHAT}
agent=${2:?usage: symbolized_trace.sh WORK AGENT [OPTION...] WHAT}
shift 2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
python=${QUELLMOR_PYTHON:-python3}

fail() {
  echo "$*"
  exit 1
}

# Read whole first: grep -q leaving the pipe early would fail readelf.
sections=$(readelf --section-headers --wide "$agent")
if grep -Eq ' \.(symtab|debug_info) ' <<<"$sections"; then
  fail "$agent is not stripped: this check would prove nothing"
fi
mkdir -p "$work/node"
cp "$agent" "$work/node/"
agent=$work/node/${agent##*/}
port=$("$python" -c \
  'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$work/agent.log
NODE_SECRET=symbols-check-secret timeout 60 "$agent" -control-url "http://127.0.0.1:$port" \
  -node-id symbols-check 2>"$log" &
agent_pid=$!
# The agent registers at once, and one write holds the line and its trace.
for ((i = 0; i < 200; i++)); do
  grep -q 'register request failed' "$log" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" || true
awk '/\tWARN\t.*\tregister request failed\t/ { inside = 1; print; next }
     inside && /^[0-9]{4}-/ { exit }
     inside' "$log" >"$work/trace"
[[ -s "$work/trace" ]] ||
  fail "no \"register request failed\" entry in the agent's log: $(head -c 2000 "$log")"
printf 'the trace as the stripped agent logged it:\n%s\n' "$(<"$work/trace")"
mapfile -t raw <"$work/trace"
[[ "${raw[1]}" =~ ^0x[0-9a-f]+$ && ${#raw[@]} -ge 5 ]] ||
  fail "expected a trace of bare addresses, the caller's caller included"

# The statement, and the call that leads to it in runAgent, which main
# calls, from the source itself.
statement=$(grep -n 'log.warn(events::kRegisterFailed' "$source_dir/apps/quellmor/control_register.cpp" |
  cut -d: -f1)
call=$(grep -n '^ *registerNode(' "$source_dir/apps/quellmor/main.cpp" | cut -d: -f1)
[[ -n "$statement" && -n "$call" ]] || fail "the log statement or its call moved: update this check"

"$source_dir/scripts/symbolize-trace.sh" "$@" <"$work/trace" >"$work/named" ||
  fail "symbolize-trace.sh $* failed"
printf 'symbolised:\n%s\n' "$(<"$work/named")"
mapfile -t frames <"$work/named"
[[ "${frames[0]}" == "${raw[0]}" ]] || fail "the entry's own line changed: ${frames[0]}"
[[ "${frames[1]}" == quellmor::registerNode ]] || fail "first frame: ${frames[1]}"
[[ "${frames[2]}" == $'\t'*/apps/quellmor/control_register.cpp:"$statement" ]] ||
  fail "first frame's location: ${frames[2]}, not control_register.cpp:$statement"
[[ "${frames[3]}" == *runAgent && "${frames[4]}" == $'\t'*/apps/quellmor/main.cpp:"$call" ]] ||
  fail "the caller's frame: ${frames[3]} ${frames[4]}, not runAgent at main.cpp:$call"
[[ "${frames[-2]}" == main && "${frames[-1]}" =~ $'\t'.*/apps/quellmor/main\.cpp:[0-9]+$ ]] ||
  fail "the trace does not end at main in main.cpp: ${frames[-2]} ${frames[-1]}"
! grep -Eq '^0x' "$work/named" || fail "addresses left unnamed"
