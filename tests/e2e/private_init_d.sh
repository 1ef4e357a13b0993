#!/bin/sh
# Runs the given command in a private mount namespace whose /etc/init.d is an
# empty tmpfs, so that a test may create the node's service script there while
# the machine's own directory stays untouched. Exits 77 (skipped) where this
# user may not have a mount namespace.
set -eu

if [ "$(id -u)" -eq 0 ]; then
  namespace="unshare --mount --propagation private"
else
  namespace="unshare --mount --propagation private --map-root-user"
fi
if [ ! -d /etc/init.d ] || ! $namespace true 2>/dev/null; then
  echo "no private mount namespace over /etc/init.d here: skipped" >&2
  exit 77
fi
exec $namespace sh -c 'set -e
  mount -t tmpfs -o mode=0755,size=1m quellmor-e2e /etc/init.d
  QUELLMOR_E2E_PRIVATE_INIT_D=1 exec "$@"' sh "$@"
