#!/usr/bin/env bash
# systemd-analyze verify of the installed unit. It wants the unit's programs
# to exist, so it sees a copy whose paths point into the staged tree.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
need systemd-analyze
fresh_work systemd

unit=$work/quellmor.service
sed -e "s|/usr/bin/quellmor|$stage/usr/bin/quellmor|" -e "s|/etc/quellmor/|$stage/etc/quellmor/|" \
  "$stage/usr/lib/systemd/system/quellmor.service" >"$unit"
out=$(systemd-analyze verify "$unit" 2>&1) || fail "$out"
# Unknown or misspelt settings are only warned about.
[[ -z "$out" ]] || fail "$out"
