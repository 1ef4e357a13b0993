#!/usr/bin/env bash
# Checks every way the agent ships to Linux nodes, and ends with the line
# "N passed, N failed" (exit status 1 when one failed):
#   install      cmake --install into a DESTDIR, with the prefix of the Debian
#                package and with another one; a BUILD_TESTING=OFF build has
#                no tests, benchmarks or fuzz targets
#   systemd      systemd-analyze verify of the installed unit
#   shell lint   shellcheck of the init script, the package's maintainer
#                scripts and these scripts
#   busybox      the init script with BusyBox's applets: start, status, stop,
#                restart, stop of a dead agent, against the local control center
#   buildroot kconfig  the package's Config.in read with kconfiglib: what
#                enabling it selects, and which toolchains cannot have it
#   buildroot    configure, build and staged install for arm64 as Buildroot's
#                cmake-package does them, with the package's own options and
#                init script step; the staged agent runs under qemu
#   deb          the .deb: lintian, its control data and contents, installed,
#                removed and purged in a throwaway root with dpkg --root
#   maintainer scripts  what they ask of systemd on a systemd machine (start
#                on install, restart on upgrade, stop on removal), with
#                stand-ins for the systemd helpers
# Runs as root (the BusyBox check needs a mount namespace for a private /dev).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source_dir=$PWD

QUELLMOR_PACKAGING=1 scripts/install-deps.sh || exit 1

work=$(mktemp -d /tmp/quellmor-packaging.XXXXXX)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
# check NAME COMMAND...: runs one check, its output indented, and counts it.
check() {
  local name=$1
  shift
  echo "== $name"
  local started=$SECONDS
  if "$@" 2>&1 | sed 's/^/   /'; then
    echo "== $name: passed ($((SECONDS - started)) s)"
    passed=$((passed + 1))
  else
    echo "== $name: FAILED ($((SECONDS - started)) s)"
    failed=$((failed + 1))
  fi
}

fail() {
  echo "$*"
  return 1
}

expect_file() { # PATH MODE
  [[ -f "$1" ]] || fail "missing: $1" || return 1
  [[ "$(stat -c %a "$1")" == "$2" ]] || fail "mode of $1 is $(stat -c %a "$1"), not $2"
}

build_package_tree() {
  cmake --preset package >/dev/null && cmake --build --preset package -j2
}

stage=$work/stage
check_install() {
  DESTDIR=$stage cmake --install build/package >/dev/null || return 1
  expect_file "$stage/usr/bin/quellmor" 755 &&
    expect_file "$stage/usr/bin/quellmor-sample" 755 &&
    expect_file "$stage/usr/share/doc/quellmor/quellmor.json" 644 &&
    expect_file "$stage/usr/lib/systemd/system/quellmor.service" 644 &&
    expect_file "$stage/etc/quellmor/quellmor.json" 600 || return 1
  grep -qx 'ExecStart=/usr/bin/quellmor -config /etc/quellmor/quellmor.json' \
    "$stage/usr/lib/systemd/system/quellmor.service" || fail "the unit's ExecStart is not the installed agent" || return 1
  local other=$work/other-prefix
  DESTDIR=$other cmake --install build/package --prefix /opt/quellmor >/dev/null || return 1
  expect_file "$other/opt/quellmor/bin/quellmor" 755 &&
    expect_file "$other/opt/quellmor/share/doc/quellmor/quellmor.json" 644 || return 1
  local extra
  extra=$(find build/package -name '*_test' -o -name '*_bench' -o -name 'fuzz_*' -o -name 'googletest' | head -5)
  [[ -z "$extra" ]] || fail "BUILD_TESTING=OFF still built: $extra"
}

# systemd-analyze verify wants the unit's programs to exist: it sees a copy
# whose paths point into the staged tree.
check_systemd() {
  local unit=$work/systemd/quellmor.service
  mkdir -p "$(dirname "$unit")"
  sed -e "s|/usr/bin/quellmor|$stage/usr/bin/quellmor|" -e "s|/etc/quellmor/|$stage/etc/quellmor/|" \
    "$stage/usr/lib/systemd/system/quellmor.service" >"$unit"
  local out
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "$out" || return 1
  # Unknown or misspelt settings are only warned about.
  [[ -z "$out" ]] || fail "$out"
}

check_shellcheck() {
  shellcheck -s sh packaging/buildroot/package/quellmor/S95quellmor \
    packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm &&
    shellcheck -x scripts/test-packaging.sh packaging/buildroot/ci/make-sysroot.sh \
      scripts/install-cross-deps.sh scripts/target-packages.sh
}

# The init script where Buildroot puts it; BusyBox's syslogd gets a /dev of
# its own, so the machine's /dev/log is left alone.
check_busybox() {
  install -D -m 0755 packaging/buildroot/package/quellmor/S95quellmor "$stage/etc/init.d/S95quellmor"
  QUELLMOR_STAGE=$stage PYTHONDONTWRITEBYTECODE=1 timeout 300 \
    unshare --mount --propagation private -- sh -c '
      mount -t tmpfs -o mode=755 quellmor-dev /dev &&
      mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 &&
      mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9 &&
      exec python3 tests/packaging/test_busybox_init.py'
}

# What Buildroot's cmake-package does with the package: configure with its
# toolchain file and options, build, install into the target directory, then
# the package's INSTALL_INIT_SYSV step.
check_buildroot() {
  local sysroot build=build/buildroot-arm64 target=$work/buildroot-target
  # Buildroot's TARGET_CFLAGS with BR2_OPTIMIZE_2 and debug level 1.
  local buildroot_flags="-D_LARGEFILE_SOURCE -D_LARGEFILE64_SOURCE -D_FILE_OFFSET_BITS=64 -O2 -g1"
  local package_make=(make -s -f packaging/buildroot/ci/buildroot.mk
    BR2_EXTERNAL_QUELLMOR_PATH="$source_dir/packaging/buildroot" TARGET_DIR="$target")
  local site conf_opts
  site=$("${package_make[@]}" print-QUELLMOR_SITE) && conf_opts=$("${package_make[@]}" print-QUELLMOR_CONF_OPTS) ||
    return 1
  [[ "$(realpath "$site")" == "$source_dir" ]] || fail "QUELLMOR_SITE is $site, not this tree" || return 1

  sysroot=$(packaging/buildroot/ci/make-sysroot.sh arm64) || return 1
  # Buildroot's options, then the package's own; CI adds -Werror last.
  # shellcheck disable=SC2086 # the package's options are words
  cmake -S "$site" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchains/buildroot.cmake" \
    -DCMAKE_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$buildroot_flags" -DCMAKE_CXX_FLAGS="$buildroot_flags" \
    -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=ON \
    $conf_opts -DQUELLMOR_WERROR=ON >/dev/null || return 1
  cmake --build "$build" -j2 | tail -n 1 || return 1
  DESTDIR=$target cmake --install "$build" >/dev/null || return 1
  "${package_make[@]}" install-init-sysv || return 1

  local machine
  machine=$(readelf -h "$target/usr/bin/quellmor" | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}')
  [[ "$machine" == "AArch64" ]] || fail "usr/bin/quellmor is built for '$machine'" || return 1
  [[ -x "$target/etc/init.d/S95quellmor" ]] || fail "etc/init.d/S95quellmor is not executable" || return 1
  # Its shared libraries resolve in the target root: the usage listing.
  local usage
  usage=$(QEMU_LD_PREFIX=$sysroot timeout 60 qemu-aarch64-static "$target/usr/bin/quellmor" -help 2>&1)
  [[ $? -eq 0 && "$usage" == "Usage of $target/usr/bin/quellmor:"* ]] || fail "under qemu: $usage"
}

# The package preset's .deb, installed into an empty root: maintainer scripts
# run outside it with DPKG_ROOT set (--force-script-chrootless), and the
# libraries it depends on are not there (--force-depends).
check_deb() {
  rm -f build/package/*.deb
  cpack --preset package >/dev/null || return 1
  local deb
  deb=$(ls build/package/quellmor_*_amd64.deb) || return 1
  local lint
  lint=$(lintian "$deb" 2>&1 | grep -v 'running with root privileges')
  echo "$lint"
  ! grep -q '^E:' <<<"$lint" || fail "lintian reports errors" || return 1

  # Read whole first: grep -q leaving a pipe early would fail it under pipefail.
  local info contents
  info=$(dpkg-deb --info "$deb") && contents=$(dpkg-deb --contents "$deb") || return 1
  grep -Eq '^ Depends: .*libc6.*libcurl4' <<<"$info" || fail "no computed Depends" || return 1
  grep -Eq '^-rw------- root/root .* \./etc/quellmor/quellmor\.json$' <<<"$contents" ||
    fail "no root-only /etc/quellmor/quellmor.json" || return 1
  [[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" == "/etc/quellmor/quellmor.json" ]] ||
    fail "the configuration is not a conffile" || return 1

  local root=$work/dpkg-root
  local dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends)
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" && touch "$root/var/lib/dpkg/status"
  "${dpkg[@]}" -i "$deb" >/dev/null 2>&1 || fail "dpkg -i failed" || return 1
  expect_file "$root/usr/bin/quellmor" 755 && expect_file "$root/etc/quellmor/quellmor.json" 600 || return 1
  [[ "$(readlink "$root/etc/systemd/system/multi-user.target.wants/quellmor.service")" == \
    /usr/lib/systemd/system/quellmor.service ]] || fail "the unit is not enabled after install" || return 1

  "${dpkg[@]}" -r quellmor >/dev/null 2>&1 || fail "dpkg -r failed" || return 1
  [[ ! -e "$root/usr/bin/quellmor" && -f "$root/etc/quellmor/quellmor.json" ]] ||
    fail "removal must take the agent and keep its configuration" || return 1
  [[ "$(readlink "$root/etc/systemd/system/quellmor.service")" == /dev/null ]] ||
    fail "the unit is not masked after removal" || return 1

  "${dpkg[@]}" -P quellmor >/dev/null 2>&1 || fail "dpkg -P failed" || return 1
  [[ ! -e "$root/etc/quellmor/quellmor.json" && ! -L "$root/etc/systemd/system/quellmor.service" &&
    ! -L "$root/etc/systemd/system/multi-user.target.wants/quellmor.service" ]] ||
    fail "purge left the configuration or the unit's links behind"
}

# The package's maintainer scripts as dpkg runs them on a systemd machine:
# /run/systemd/system exists (in a mount namespace of their own) and the
# systemd helpers are stand-ins that record how they were called.
check_maintainer_scripts() {
  local scripts=$work/maintainer-scripts stubs=$work/systemd-stubs calls=$work/systemd-calls
  mkdir -p "$scripts" "$stubs"
  dpkg-deb --ctrl-tarfile build/package/quellmor_*_amd64.deb | tar -x -C "$scripts" || return 1
  local stub
  for stub in deb-systemd-helper deb-systemd-invoke systemctl; do
    # shellcheck disable=SC2016 # expanded when the stand-in runs
    printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$calls" >"$stubs/$stub"
    chmod 755 "$stubs/$stub"
  done
  # each case: the script and its arguments, then the calls it must make
  local cases=(
    "postinst configure" "deb-systemd-helper --quiet was-enabled quellmor.service
deb-systemd-helper enable quellmor.service
systemctl --system daemon-reload
deb-systemd-invoke start quellmor.service"
    "postinst configure 0.0.9" "deb-systemd-helper --quiet was-enabled quellmor.service
deb-systemd-helper enable quellmor.service
systemctl --system daemon-reload
deb-systemd-invoke restart quellmor.service"
    "prerm remove" "deb-systemd-invoke stop quellmor.service"
    "prerm upgrade 0.1.1" ""
    "postrm remove" "systemctl --system daemon-reload
deb-systemd-helper mask quellmor.service"
    "postrm purge" "deb-systemd-helper purge quellmor.service
deb-systemd-helper unmask quellmor.service"
  )
  local i status=0
  for ((i = 0; i < ${#cases[@]}; i += 2)); do
    local run=${cases[i]} expected=${cases[i + 1]}
    rm -f "$calls" && touch "$calls"
    # shellcheck disable=SC2086 # the script's name and arguments
    env -u DPKG_ROOT PATH="$stubs:$PATH" unshare --mount --propagation private -- sh -c \
      'mount -t tmpfs quellmor-run /run && mkdir -p /run/systemd/system && exec sh "$@"' \
      sh "$scripts"/$run || { echo "$run: exit status $?"; status=1; }
    [[ "$(cat "$calls")" == "$expected" ]] ||
      { printf '%s called:\n%s\nexpected:\n%s\n' "$run" "$(cat "$calls")" "$expected"; status=1; }
  done
  return $status
}

check "build (package preset)" build_package_tree
check install check_install
check systemd check_systemd
check "shell lint" check_shellcheck
check busybox check_busybox
check "buildroot kconfig" /usr/bin/python3 packaging/buildroot/ci/check_kconfig.py packaging/buildroot
check buildroot check_buildroot
check deb check_deb
check "maintainer scripts" check_maintainer_scripts

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
