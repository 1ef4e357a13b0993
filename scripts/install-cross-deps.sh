#!/usr/bin/env bash
# Kept for callers that name only cross targets: the same as
# scripts/install-deps.sh ARCH... (arm64, armhf, mipsel).
set -euo pipefail
for arch in "$@"; do
  [[ "$arch" == arm64 || "$arch" == armhf || "$arch" == mipsel ]] ||
    { echo "usage: $0 {arm64|armhf|mipsel}..." >&2; exit 2; }
done
[[ $# -gt 0 ]] || { echo "usage: $0 {arm64|armhf|mipsel}..." >&2; exit 2; }
exec "$(dirname "$0")/install-deps.sh" "$@"
