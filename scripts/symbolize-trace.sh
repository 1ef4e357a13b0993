#!/usr/bin/env bash
# Turns the addresses in the stack traces of a stripped agent's log into
# functions, files and lines, from the debug information kept when it was
# stripped (the dbgsym package, or the .debug file beside a lean build).
#
#   scripts/symbolize-trace.sh [--debug-dir DIR] [--dbgsym PACKAGE.deb] WHAT < LOG
#
# WHAT says where the debug information is:
# - a file that has it: a .debug file, or a binary that was never stripped;
# - the stripped binary that wrote the log: its build id leads to
#   DIR/.build-id/xx/<rest>.debug, else its debug link to a file of that name
#   beside it, in .debug/ beside it, or under DIR;
# - a build id (readelf -n, file(1) or the dbgsym package's Build-Ids field
#   name it): DIR/.build-id/xx/<rest>.debug.
# DIR is /usr/lib/debug, where the dbgsym package installs; with --dbgsym the
# package is unpacked into a scratch folder and its debug files used instead.
#
# LOG is the log as the agent wrote it, or as journalctl prints it (each line
# after a "...: " prefix): any number of entries. A frame the agent could only
# give as an address ("0x..." over a "?:0" location) becomes the frames of its
# functions, inlined ones first, as the agent writes them when it has the
# names; the first frame of a trace keeps the log statement's file and line,
# which the agent always records. A trace ends at main, as the agent's own
# does. All other lines pass unchanged, as does an address the debug
# information does not know.
#
# ADDR2LINE, READELF and CXXFILT name other binutils than the machine's, as
# for another target's agent (aarch64-linux-gnu-addr2line, ...).
set -euo pipefail
addr2line=${ADDR2LINE:-addr2line}
readelf=${READELF:-readelf}
cxxfilt=${CXXFILT:-c++filt}

usage() {
  echo "usage: symbolize-trace.sh [--debug-dir DIR] [--dbgsym PACKAGE.deb] FILE|BINARY|BUILD-ID < LOG" >&2
  exit 2
}
fail() {
  echo "symbolize-trace.sh: $*" >&2
  exit 1
}

debug_dir=/usr/lib/debug
dbgsym=""
while [[ $# -gt 1 ]]; do
  case "$1" in
    --debug-dir) debug_dir=${2:?}; shift 2 ;;
    --dbgsym) dbgsym=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ $# -eq 1 && "$1" != -* ]] || usage
what=$1
for tool in "$addr2line" "$readelf" "$cxxfilt"; do
  command -v "$tool" >/dev/null || fail "$tool is missing (binutils)"
done

if [[ -n "$dbgsym" ]]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  dpkg-deb --extract "$dbgsym" "$scratch" || fail "cannot unpack $dbgsym"
  debug_dir=$scratch/usr/lib/debug
fi

# Read whole first: grep -q leaving the pipe early would fail readelf.
has_debug_info() {
  local sections
  sections=$("$readelf" --section-headers --wide "$1" 2>/dev/null) || return 1
  grep -Eq ' \.z?debug_info ' <<<"$sections"
}
build_id() {
  "$readelf" --notes "$1" 2>/dev/null | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'
}
by_build_id() {
  local id=$1
  [[ "$id" =~ ^[0-9a-f]{3,}$ ]] && echo "$debug_dir/.build-id/${id:0:2}/${id:2}.debug"
}

debug_file=""
if [[ -f "$what" ]] && has_debug_info "$what"; then
  debug_file=$what
elif [[ -f "$what" ]]; then
  id=$(build_id "$what")
  candidates=()
  [[ -z "$id" ]] || candidates+=("$(by_build_id "$id")")
  link=$("$readelf" --string-dump=.gnu_debuglink "$what" 2>/dev/null |
    sed -n 's/^ *\[ *0\] *//p' || true)
  if [[ -n "$link" ]]; then
    dir=$(cd "$(dirname "$what")" && pwd)
    candidates+=("$dir/$link" "$dir/.debug/$link" "$debug_dir$dir/$link")
  fi
  # A debug file of another build would give wrong names: its build id must
  # be the binary's.
  for candidate in "${candidates[@]}"; do
    if [[ -f "$candidate" ]] && has_debug_info "$candidate" &&
      [[ -z "$id" || "$(build_id "$candidate")" == "$id" ]]; then
      debug_file=$candidate
      break
    fi
  done
  [[ -n "$debug_file" ]] ||
    fail "no debug information for $what (build id ${id:-none}, debug link ${link:-none}) in" \
      "${candidates[*]:-$debug_dir}: install its dbgsym package, or name the .debug file"
else
  debug_file=$(by_build_id "$what") || usage
  [[ -f "$debug_file" ]] || fail "no $debug_file: install the dbgsym package with build id $what"
fi

log=$(cat)
# The addresses of the frames without names, each looked up once.
mapfile -t addresses < <(
  awk '/^(.*: )?0x[0-9a-f]+$/ { sub(/^.*: /, ""); print }' <<<"$log" | sort -u)
resolved=""
if [[ ${#addresses[@]} -gt 0 ]]; then
  # Per address its line, then a name and a location per function, the
  # inlined ones first; names demangled without their parameters, as the
  # agent shows them.
  resolved=$("$addr2line" --addresses --functions --inlines --exe="$debug_file" \
    "${addresses[@]}" | "$cxxfilt" --no-params)
fi

awk -v resolved="$resolved" '
  function trimmed(address) {
    sub(/^0x0*/, "", address)
    return "0x" (address == "" ? "0" : address)
  }
  # What the agent leaves off the end of a thread'"'"'s trace (log_trace.cpp):
  # the C library'"'"'s and std::thread'"'"'s frames that start the task.
  function runtime(name, location) {
    return name ~ /^(std::|__)/ || location ~ /\/include\/c\+\+\// ||
           name ~ /^(start_thread|clone|clone3|execute_native_thread_routine)$/
  }
  function add(prefix, name, location) {
    if (hasMain) return
    frames++
    framePrefix[frames] = prefix
    frameName[frames] = name
    frameLocation[frames] = location
    if (name == "main") hasMain = 1
  }
  function flush(last, k) {
    last = frames
    if (!hasMain) while (last > 1 && runtime(frameName[last], frameLocation[last])) last--
    for (k = 1; k <= last; k++) {
      print framePrefix[k] frameName[k]
      print framePrefix[k] "\t" frameLocation[k]
    }
    frames = 0
    hasMain = 0
  }
  BEGIN {
    n = split(resolved, lines, "\n")
    for (i = 1; i <= n; i++) {
      if (lines[i] ~ /^0x[0-9a-f]+$/) {
        address = trimmed(lines[i])
        continue
      }
      name = lines[i]
      location = lines[++i]
      sub(/ \(discriminator [0-9]+\)$/, "", location)
      if (name == "??" && location ~ /^\?\?:/) continue
      k = ++count[address]
      names[address, k] = name
      locations[address, k] = location
    }
  }
  { buffered[NR] = $0 }
  END {
    for (i = 1; i <= NR; i++) {
      line = buffered[i]
      # A frame is a name over TAB and a location, both after the same prefix
      # (none, or what journalctl puts before each line).
      tab = i < NR ? index(buffered[i + 1], "\t") : 0
      prefix = tab > 0 ? substr(buffered[i + 1], 1, tab - 1) : ""
      name = substr(line, length(prefix) + 1)
      if (tab == 0 || substr(line, 1, length(prefix)) != prefix || name == "" || index(name, "\t") > 0) {
        flush()
        print line
        continue
      }
      location = substr(buffered[++i], tab + 1)
      if (!(name ~ /^0x[0-9a-f]+$/ && name in count)) {
        add(prefix, name, location)
        continue
      }
      for (k = 1; k <= count[name]; k++) {
        # The log statement: the agent recorded its exact line.
        add(prefix, names[name, k], k == 1 && location != "?:0" ? location : locations[name, k])
      }
    }
    flush()
  }
' <<<"$log"
