#!/usr/bin/env bash
# cmake --install into a DESTDIR, with the Debian package's prefix and with
# another one; the BUILD_TESTING=OFF tree holds no tests, benchmarks or fuzz
# targets. The first install stays as the staged tree later checks run.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
fresh_work install

DESTDIR=$stage cmake --install "$package_tree" >/dev/null
expect_file "$stage/usr/bin/quellmor" 755
expect_file "$stage/usr/bin/quellmor-sample" 755
expect_file "$stage/usr/share/doc/quellmor/quellmor.json" 644
expect_file "$stage/usr/lib/systemd/system/quellmor.service" 644
expect_file "$stage/etc/quellmor/quellmor.json" 600
# The configuration reaches the agent as a credential read from the installed
# file.
# shellcheck disable=SC2016 # the unit's own variable, written as it stands
grep -qx 'ExecStart=/usr/bin/quellmor -config ${CREDENTIALS_DIRECTORY}/quellmor.json' \
  "$stage/usr/lib/systemd/system/quellmor.service" || fail "the unit's ExecStart is not the installed agent"
grep -qx 'LoadCredential=quellmor.json:/etc/quellmor/quellmor.json' \
  "$stage/usr/lib/systemd/system/quellmor.service" || fail "the unit does not hand over the installed configuration"

other=$work/other-prefix
DESTDIR=$other cmake --install "$package_tree" --prefix /opt/quellmor >/dev/null
expect_file "$other/opt/quellmor/bin/quellmor" 755
expect_file "$other/opt/quellmor/share/doc/quellmor/quellmor.json" 644

extra=$(find "$package_tree" -name '*_test' -o -name '*_bench' -o -name 'fuzz_*' -o -name 'googletest')
[[ -z "$extra" ]] || fail "BUILD_TESTING=OFF still built: $(head -n 5 <<<"$extra")"
