#pragma once

// The threads the entry point starts beside its own: the heartbeat cycle's
// and the shutdown's watchdog. The system may refuse either (a user's process
// limit counts threads); each has its own answer to that.

#include <chrono>
#include <functional>
#include <string_view>

#include "quellmor/log.hpp"
#include "quellmor/process.hpp"

namespace quellmor {

// The exit status of an agent that registered but got no thread for its
// heartbeat cycle.
inline constexpr int kExitNoHeartbeatThread = 3;

// Starts `cycle` on a thread that takes no stop signal. When the system
// refuses the thread, logs why and ends the process through `host` with
// kExitNoHeartbeatThread.
void startHeartbeatThread(std::function<void()> cycle, Log& log, ProcessHost& host);

// Ends the process through `host` with status 0 once `bound` has passed,
// whatever the shutdown is doing by then. Without a thread for that it logs a
// warning and returns, and the shutdown goes on unbounded.
void boundShutdown(std::chrono::nanoseconds bound, Log& log, ProcessHost& host);

// The log messages of a refused thread.
namespace events {
inline constexpr std::string_view kStartHeartbeatFailed = "start heartbeat thread failed";
inline constexpr std::string_view kStartShutdownWatchdogFailed = "start shutdown watchdog failed";
}  // namespace events

}  // namespace quellmor
