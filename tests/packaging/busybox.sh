#!/usr/bin/env bash
# The init script where Buildroot puts it, run with BusyBox's applets against
# the staged agent (tests/packaging/test_busybox_init.py). BusyBox's syslogd
# binds /dev/log, so the test gets a /dev of its own in a mount namespace and
# the machine's /dev/log is left alone.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"
python=${QUELLMOR_PYTHON:-python3}
need busybox "$python"
private_mounts
fresh_work busybox

# A root of this check's own: the staged tree stays as install left it.
root=$work/root
install -D -m 0755 "$stage/usr/bin/quellmor" "$root/usr/bin/quellmor"
install -D -m 0755 packaging/buildroot/package/quellmor/S95quellmor "$root/etc/init.d/S95quellmor"
mkdir "$work/dev"

# The device nodes are bind mounts of the machine's own, which also works in
# a user namespace, where mknod is refused.
status=0
# shellcheck disable=SC2016 # expanded in the namespace
QUELLMOR_STAGE=$root PYTHONDONTWRITEBYTECODE=1 timeout 300 "${private_mounts[@]}" -- sh -c '
    dev=$1 && shift &&
    mount -n -t tmpfs -o mode=755 quellmor-dev "$dev" &&
    for node in null zero random urandom; do
      : >"$dev/$node" && mount -n --bind "/dev/$node" "$dev/$node" || exit 1
    done &&
    mount -n --move "$dev" /dev &&
    exec "$@"' sh "$work/dev" "$python" tests/packaging/test_busybox_init.py ||
  status=$?
# 77 is CTest's skip: a failure must not pass for one.
[[ $status -ne 77 ]] || status=1
exit "$status"
