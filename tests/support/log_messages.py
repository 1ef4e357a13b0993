"""What the agent writes, as the Python tests (end-to-end, packaging, booted
nodes) look for it: each text once, byte for byte as the agent has it, so
that a reworded line is changed here and nowhere else.

The first group are log entries' messages (the field after the call site);
the second are the plain lines written before the log starts."""

# ----- log entries -----

AGENT_STARTING = "heartbeat agent starting"
AGENT_SHUTTING_DOWN = "agent shutting down"

REGISTERING = "registering node with server"
BUILD_REGISTER_FAILED = "build register request failed"
REGISTER_FAILED = "register request failed"
REGISTERED = "node registered successfully"
REGISTER_REJECTED = "register rejected by server"

BUILD_HEARTBEAT_FAILED = "build heartbeat request failed"
HEARTBEAT_FAILED = "heartbeat request failed"
HEARTBEAT_REJECTED = "heartbeat rejected by server"
PARSE_HEARTBEAT_FAILED = "parse heartbeat response failed"
HEARTBEAT_SENT = "heartbeat sent"

RECEIVED_COMMAND = "received command"
RESTART_COMMAND = "restart command received, restarting process"
CONFIG_UPDATE_COMMAND = "config update command received (not yet implemented)"
PROXY_PASS_UPDATE_COMMAND = "proxy password update command received (not yet implemented)"
UNKNOWN_COMMAND = "unknown command type"

SERVICE_RESTART = "Buildroot service found, triggering full node restart"
RESTART_FAILED = "restart failed"

START_HEARTBEAT_FAILED = "start heartbeat thread failed"
START_SHUTDOWN_WATCHDOG_FAILED = "start shutdown watchdog failed"

# ----- plain lines before the log -----

SETTINGS_MISSING = "error: control-url, node-id and node-secret are required (via flag, env, or config file)"
# Followed by the reason the file could not be read.
CONFIG_FILE_FAILED = "warning: failed to load config file: "
INVALID_INTERVAL = "warning: invalid heartbeat interval, using 30s"
