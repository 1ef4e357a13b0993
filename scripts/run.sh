#!/usr/bin/env bash
# Builds the agent and runs it against the local control center on loopback.
# The control center's page (http://127.0.0.1:18080/) shows each node's
# latest values and a chart of its recent heartbeats, and queues commands for
# it; stop both with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target quellmor

port=${QUELLMOR_DEMO_PORT:-18080}
python3 tools/control_center.py --listen "127.0.0.1:$port" &
center=$!
trap 'kill $center 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 - "$port" <<'PY' && break
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()
except OSError:
    sys.exit(1)
PY
  sleep 0.1
done
echo "control center: http://127.0.0.1:$port/  (Ctrl+C stops the agent)" >&2

build/default/apps/quellmor/quellmor -config examples/quellmor.json \
  -control-url "http://127.0.0.1:$port" "$@" || true
