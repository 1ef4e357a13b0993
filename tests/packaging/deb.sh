#!/usr/bin/env bash
# The package preset's .deb: lintian, its control data and contents, then
# installed, removed and purged in an empty root. Its maintainer scripts run
# outside that root with DPKG_ROOT set (--force-script-chrootless), and the
# libraries it depends on are not there (--force-depends).
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need cpack lintian dpkg dpkg-deb
fresh_work deb

deb=$(deb_path)
rm -f "$deb"
cpack --preset package >/dev/null
[[ -f "$deb" ]] || fail "cpack made no $deb"

# lintian exits 1 for an error and 2 when it could not check the package.
lint_status=0
lint=$(lintian "$deb" 2>&1) || lint_status=$?
grep -v 'running with root privileges' <<<"$lint" || true
if [[ $lint_status -ne 0 ]] || grep -q '^E:' <<<"$lint"; then
  fail "lintian reports errors (exit status $lint_status)"
fi

# Read whole first: grep -q leaving a pipe early would fail it under pipefail.
info=$(dpkg-deb --info "$deb")
contents=$(dpkg-deb --contents "$deb")
grep -Eq '^ Depends: .*libc6.*libcurl4' <<<"$info" || fail "no computed Depends"
grep -Eq '^-rw------- root/root .* \./etc/quellmor/quellmor\.json$' <<<"$contents" ||
  fail "no root-only /etc/quellmor/quellmor.json"
[[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" == "/etc/quellmor/quellmor.json" ]] ||
  fail "the configuration is not a conffile"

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
