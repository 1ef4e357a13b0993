#!/usr/bin/env bash
# The .deb's maintainer scripts as dpkg runs them on a systemd machine:
# /run/systemd/system exists (in a mount namespace of their own) and the
# systemd helpers are stand-ins that record how they were called. Start on
# install, restart on upgrade, stop on removal.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need dpkg dpkg-deb
private_mounts
fresh_work maintainer_scripts

deb=$(deb_path)
[[ -f "$deb" ]] || fail "no $deb from packaging.deb"
scripts=$work/scripts stubs=$work/systemd-stubs calls=$work/systemd-calls
mkdir -p "$scripts" "$stubs"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scripts"
for stub in deb-systemd-helper deb-systemd-invoke systemctl; do
  # shellcheck disable=SC2016 # expanded when the stand-in runs
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$calls" >"$stubs/$stub"
  chmod 755 "$stubs/$stub"
done

# each case: the script and its arguments, then the calls it must make
cases=(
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
status=0
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  run=${cases[i]} expected=${cases[i + 1]}
  rm -f "$calls" && touch "$calls"
  script_status=0
  # shellcheck disable=SC2086 # the script's name and arguments
  env -u DPKG_ROOT PATH="$stubs:$PATH" timeout 60 "${private_mounts[@]}" -- sh -c \
    'mount -n -t tmpfs quellmor-run /run && mkdir -p /run/systemd/system && exec sh "$@"' \
    sh "$scripts"/$run || script_status=$?
  [[ $script_status -eq 0 ]] || { echo "$run: exit status $script_status"; status=1; }
  [[ "$(cat "$calls")" == "$expected" ]] ||
    { printf '%s called:\n%s\nexpected:\n%s\n' "$run" "$(cat "$calls")" "$expected"; status=1; }
done
exit "$status"
