#!/usr/bin/env bash
# The package preset's tree (BUILD_TESTING=OFF, prefix /usr, the systemd
# unit): what the install, deb and maintainer-scripts checks work on.
# shellcheck source=tests/packaging/lib.sh
. "$(dirname "$0")/lib.sh"

cmake --preset package >/dev/null
cmake --build --preset package -j2
