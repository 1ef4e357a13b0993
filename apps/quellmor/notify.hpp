#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/result.hpp"

// What the agent tells a service manager that asked to be told: systemd's
// notification protocol, one datagram per message to the socket named in
// NOTIFY_SOCKET. Without that variable (BusyBox init, a console, Windows)
// every call does nothing.
namespace quellmor::notify {

// Registration has been tried, the heartbeat task runs and the stop signals
// are subscribed: the service is up. When the manager watches the agent
// (WATCHDOG_USEC), the message asks for the watchdog time that suits the
// configured schedule (watchdogTime).
void ready(std::chrono::nanoseconds heartbeatInterval, std::chrono::nanoseconds requestTimeout);

// The orderly stop has begun.
void stopping();

// The heartbeat task made progress: one heartbeat ended, however it ended.
void watchdog();

// The copy a restart started is the service's main process from now on: the
// manager tracks it instead of this one, which then ends without saying it
// stops (that would stop the service, copy and all).
void handOver(std::int64_t pid);

// The variables the copy a restart starts must not inherit: WATCHDOG_PID when
// it names this process, since the copy takes over the watchdog this process
// was given and the variable would name its parent. The copy then reads an
// unset WATCHDOG_PID, which names whoever reads it. Nothing without a
// notification socket, nor for a variable that names another process (this
// one was never watched, nor will its copy be).
std::vector<std::string> withheldFromCopy(const char* socket, const char* watchdogPid,
                                          std::int64_t self);
std::vector<std::string> withheldFromCopy();

// The longest time the watchdog may wait between two pings: a ping follows
// each heartbeat, the next heartbeat begins at most one interval after the
// last one began, and a heartbeat lasts at most its exchange's time limit
// plus the sample (about 3 s for the latency probe at worst). Twice that, plus
// a margin, lets one slow heartbeat through and still catches a task that
// hangs. Zero when an exchange has no time limit: a hang then cannot be told
// from a slow control center, so the agent asks the manager not to watch.
std::chrono::microseconds watchdogTime(std::chrono::nanoseconds heartbeatInterval,
                                       std::chrono::nanoseconds requestTimeout);

// Whether the manager watches this process: WATCHDOG_USEC is a positive
// number and WATCHDOG_PID, when set, names `self`.
bool watchdogWanted(const char* watchdogUsec, const char* watchdogPid, std::int64_t self);

// The text of the ready message.
std::string readyMessage(bool watched, std::chrono::microseconds watchdog);

// Sends `message` as one datagram to the socket `address` names: a path, or
// an abstract address written with a leading '@'.
Status send(std::string_view address, std::string_view message);

}  // namespace quellmor::notify
