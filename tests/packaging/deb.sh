#!/usr/bin/env bash
# The package preset's .deb and its dbgsym package: lintian, their control
# data and contents (the binaries stripped as Debian strips them, their debug
# information in the dbgsym package under their build ids, made the same
# byte for byte again), then the .deb installed, removed and purged in an
# empty root. Its maintainer scripts run outside that root with DPKG_ROOT set
# (--force-script-chrootless), and the libraries it depends on are not there
# (--force-depends).
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need cpack lintian dpkg dpkg-deb dpkg-parsechangelog readelf
fresh_work deb

deb=$(deb_path)
old_dbgsym=$(dbgsym_path 2>/dev/null) || true
rm -f "$deb" "$old_dbgsym"
# Without SOURCE_DATE_EPOCH from outside: the package's own date stands.
env -u SOURCE_DATE_EPOCH cpack --preset package >/dev/null
[[ -f "$deb" ]] || fail "cpack made no $deb"
dbgsym=$(dbgsym_path)
[[ -f "$dbgsym" ]] || fail "cpack made no $dbgsym"

# lintian exits 1 for an error and 2 when it could not check the package.
for package in "$deb" "$dbgsym"; do
  lint_status=0
  lint=$(lintian "$package" 2>&1) || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint" || true
  if [[ $lint_status -ne 0 ]] || grep -q '^E:' <<<"$lint"; then
    fail "lintian reports errors in ${package##*/} (exit status $lint_status)"
  fi
done

# Read whole first: grep -q leaving a pipe early would fail it under pipefail.
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -Eq '^ Depends: .*libc6.*libcurl4' <<<"$info" || fail "no computed Depends"
grep -Eq '^-rw------- root/root .* \./etc/quellmor/quellmor\.json$' <<<"$contents" ||
  fail "no root-only /etc/quellmor/quellmor.json"
[[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" == "/etc/quellmor/quellmor.json" ]] ||
  fail "the configuration is not a conffile"

# The binaries as dh_strip leaves them: no symbols or debug sections, no
# .comment or bare .note, every .note.* of the build kept, a debug link to
# their debug file; that file in the dbgsym package under the build id.
shipped=$work/shipped symbols=$work/symbols
dpkg-deb --extract "$deb" "$shipped"
dpkg-deb --extract "$dbgsym" "$symbols"
sections() { readelf --section-headers --wide "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
build_ids=()
for binary in apps/quellmor/quellmor apps/quellmor-sample/quellmor-sample; do
  name=${binary##*/} shipped_sections=$(sections "$shipped/usr/bin/${binary##*/}")
  for section in .symtab .debug_info .debug_line .comment .note; do
    ! grep -qxF "$section" <<<"$shipped_sections" || fail "$name ships $section"
  done
  while read -r note; do
    grep -qxF "$note" <<<"$shipped_sections" || fail "$name lost $note"
  done < <(sections "$package_tree/$binary" | grep '^\.note\.')
  id=$(readelf --notes "$shipped/usr/bin/$name" | sed -n 's/^ *Build ID: *//p')
  debug=$symbols/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [[ ${#id} -eq 40 && -f "$debug" ]] || fail "no debug file for $name (build id '$id')"
  debug_sections=$(sections "$debug")
  { grep -qxF .debug_line <<<"$debug_sections" && grep -qxF .symtab <<<"$debug_sections"; } ||
    fail "the debug file of $name holds no line table or symbols"
  # The link is the debug file's name and its CRC-32, which gdb checks.
  link=$work/$name.debuglink
  objcopy --dump-section .gnu_debuglink="$link" "$shipped/usr/bin/$name" /dev/null 2>/dev/null ||
    fail "$name has no debug link"
  "$QUELLMOR_PYTHON" - "$link" "$debug" <<'PY' || fail "the debug link of $name does not name its debug file"
import sys, zlib
link, debug = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
name = link[: link.index(b"\0")].decode()
sys.exit(name != sys.argv[2].rsplit("/", 1)[1] or int.from_bytes(link[-4:], "little") != zlib.crc32(debug))
PY
  build_ids+=("$id")
done
[[ $(find "$symbols" -type f | wc -l) -eq ${#build_ids[@]} ]] ||
  fail "the dbgsym package holds other files: $(find "$symbols" -type f)"

# The control fields dh_gencontrol gives a dbgsym package.
version=$(dpkg-deb --field "$deb" Version)
architecture=$(dpkg-deb --field "$deb" Architecture)
expected="Package: quellmor-dbgsym
Source: quellmor
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $architecture
Maintainer: $(dpkg-deb --field "$deb" Maintainer)
Depends: quellmor (= $version)
Section: debug
Priority: optional
Description: debug symbols for quellmor
Build-Ids: $(printf '%s\n' "${build_ids[@]}" | LC_ALL=C sort | paste -sd ' ')"
control=$(dpkg-deb --field "$dbgsym" | grep -v '^Installed-Size:')
[[ "$control" == "$expected" ]] ||
  fail "$(printf 'the dbgsym control data is\n%s\nnot\n%s' "$control" "$expected")"
[[ "${dbgsym##*/}" == "quellmor-dbgsym_${version#*:}_$architecture.deb" ]] ||
  fail "the dbgsym package is named ${dbgsym##*/}"

# Reproducible: the same tree makes the same bytes, every file dated as the
# changelog's newest entry, the date SOURCE_DATE_EPOCH gives when set.
epoch=$(zcat "$shipped/usr/share/doc/quellmor/changelog.gz" | dpkg-parsechangelog -l- -STimestamp)
dates=$(dpkg-deb --fsys-tarfile "$dbgsym" | TZ=UTC tar -tv --numeric-owner --full-time |
  awk '{ print $4 " " $5 }' | sort -u)
[[ "$dates" == "$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" ]] ||
  fail "the dbgsym package's files are dated $dates, not $epoch"
cp "$dbgsym" "$work/first.deb"
SOURCE_DATE_EPOCH=$epoch cpack --preset package >/dev/null
cmp "$work/first.deb" "$dbgsym" || fail "a second cpack made another dbgsym package"

root=$work/dpkg-root
dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends)
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
out=$("${dpkg[@]}" -i "$deb" 2>&1) || fail "dpkg -i failed: $out"
expect_file "$root/usr/bin/quellmor" 755
# The package and its programs name the tree's build.
identity=$(scripts/build-identity.sh --field identity)
version=$(scripts/build-identity.sh --field version)
grep -q "^ Version: $version\$" <<<"$info" || fail "the package's version is not $version"
for program in quellmor quellmor-sample; do
  "${QUELLMOR_PYTHON:-python3}" tests/support/build_identity.py check "$root/usr/bin/$program" \
    "$identity" - || fail "usr/bin/$program does not name the build $identity"
done
expect_file "$root/etc/quellmor/quellmor.json" 600
[[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/quellmor.service")" == \
  /usr/lib/systemd/system/quellmor.service ]] || fail "the unit is not enabled after install"

out=$("${dpkg[@]}" -r quellmor 2>&1) || fail "dpkg -r failed: $out"
[[ ! -e "$root/usr/bin/quellmor" && -f "$root/etc/quellmor/quellmor.json" ]] ||
  fail "removal must take the agent and keep its configuration"
[[ "$(readlink "$root/etc/systemd/system/quellmor.service")" == /dev/null ]] ||
  fail "the unit is not masked after removal"

out=$("${dpkg[@]}" -P quellmor 2>&1) || fail "dpkg -P failed: $out"
[[ ! -e "$root/etc/quellmor/quellmor.json" && ! -L "$root/etc/systemd/system/quellmor.service" &&
  ! -L "$root/etc/systemd/system/multi-user.target.wants/quellmor.service" ]] ||
  fail "purge left the configuration or the unit's links behind"
