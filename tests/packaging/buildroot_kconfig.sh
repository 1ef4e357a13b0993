#!/usr/bin/env bash
# The Buildroot package's Config.in read with kconfiglib: what enabling it
# selects, and which toolchains cannot have it.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"

# Debian's python3-kconfiglib is importable by the system's python3 alone,
# which need not be the first python3 on PATH.
for python in "${QUELLMOR_PYTHON:-python3}" python3 /usr/bin/python3; do
  if "$python" -c 'import kconfiglib' 2>/dev/null; then
    exec "$python" packaging/buildroot/ci/check_kconfig.py packaging/buildroot
  fi
done
fail "no python3 here imports kconfiglib (Debian: python3-kconfiglib)"
