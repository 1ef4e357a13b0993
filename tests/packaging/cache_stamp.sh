#!/usr/bin/env bash
# scripts/cache-stamp.sh: a builder that keys its cache folder with it makes
# a new build exactly when something it names has changed (a package
# version, its own script, a parameter) and reuses the folder otherwise.
# apt-get and dpkg-query are stand-ins on PATH that answer from files the
# cases edit, so the versions change without touching the machine's apt.
set -euo pipefail
helper=$(cd "$(dirname "$0")/../../scripts" && pwd)/cache-stamp.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/bin" "$work/other"
echo '1.0-1' >"$work/source-version"
echo '12.2.0-14' >"$work/tool-version"
echo 'tool' >"$work/tool"
: >"$work/builds"

cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
# apt-get source --print-uris PACKAGE, as the archive escapes a + in a name.
[[ "$1 $2" == "source --print-uris" ]] || exit 100
version=$(sed 's/+/%2b/g' "$FAKE_APT/source-version")
echo "'http://deb.example/pool/main/t/$3/$3_$version.dsc' $3_$version.dsc 1234 SHA256:00"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
# Every file belongs to toolchain, whose version the test sets.
case "$1" in
  -S) echo "toolchain: $2" ;;
  -W) [[ "$4" == toolchain ]] && cat "$FAKE_APT/tool-version" ;;
  *) exit 2 ;;
esac
STUB
cat >"$work/build-thing.sh" <<'BUILDER'
#!/usr/bin/env bash
# Builds thing into DEST unless DEST already holds it.
set -euo pipefail
. "$CACHE_STAMP"
dest=$1
key=$(cache_key "$(cache_source_version thing)" "$(cache_file_version "$FAKE_APT/tool")" \
  "${THING_FLAGS:--O2}" -- "$0")
cache_fresh "$dest" "$key" lib/libthing.a && exit 0
cache_unstamp "$dest"
mkdir -p "$dest/lib"
echo "thing" >"$dest/lib/libthing.a"
echo build >>"$FAKE_APT/builds"
cache_stamp "$dest" "$key"
BUILDER
chmod +x "$work/bin/apt-get" "$work/bin/dpkg-query" "$work/build-thing.sh"
export PATH="$work/bin:$PATH" FAKE_APT="$work" CACHE_STAMP="$helper"

# shellcheck source=scripts/cache-stamp.sh
. "$helper"
version=$(cache_source_version thing)
[[ "$version" == "thing_1.0-1" ]] || fail "cache_source_version read '$version'"
echo '1.0-1+deb12u1' >"$work/source-version"
version=$(cache_source_version thing)
[[ "$version" == "thing_1.0-1+deb12u1" ]] || fail "cache_source_version read '$version'"
[[ "$(cache_file_version "$work/tool")" == "toolchain=12.2.0-14" ]] ||
  fail "cache_file_version read '$(cache_file_version "$work/tool")'"

builder="$work/build-thing.sh"
flags=""
none() { :; }
new_source_version() { echo '1.0-1+deb12u2' >"$work/source-version"; }
old_source_version() { echo '1.0-1+deb12u1' >"$work/source-version"; }
new_tool_version() { echo '12.2.0-14+deb12u1' >"$work/tool-version"; }
edit_script() { echo '# a comment that changes nothing it does' >>"$work/build-thing.sh"; }
other_flags() { flags="-Os"; }
lost_product() { rm "$work/dest/lib/libthing.a"; }
lost_stamp() { rm "$work/dest/built-from"; }
# The same script from another folder: another checkout of the same tree.
other_checkout() { cp "$work/build-thing.sh" "$work/other/"; builder="$work/other/build-thing.sh"; }

# Each case changes one thing before the builder runs again, in this order.
cases=(
  "none built"
  "none reused"
  "new_source_version built"
  "none reused"
  "old_source_version built"
  "new_tool_version built"
  "none reused"
  "edit_script built"
  "none reused"
  "other_checkout reused"
  "other_flags built"
  "none reused"
  "lost_product built"
  "lost_stamp built"
  "none reused"
)
for entry in "${cases[@]}"; do
  read -r change expected <<<"$entry"
  "$change"
  before=$(wc -l <"$work/builds")
  THING_FLAGS=$flags "$builder" "$work/dest" || fail "the builder failed after $change"
  after=$(wc -l <"$work/builds")
  outcome=reused
  [[ $after -eq $before ]] || outcome=built
  [[ "$outcome" == "$expected" ]] || fail "after $change the folder was $outcome, expected $expected"
  echo "ok: after $change, $outcome"
done
