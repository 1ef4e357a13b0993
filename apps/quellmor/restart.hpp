#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/log.hpp"
#include "quellmor/process.hpp"
#include "quellmor/result.hpp"

namespace quellmor {

// Restarts the node service through its script, or starts a fresh copy of the
// agent with the command line it was started with (the host's arguments);
// either way the process then ends through the host with status 0. Returns
// only when the restart could not be started (logged).
void restartSelf(ProcessHost& host, Log& log);

// Starts `program` with `arguments` (program name first), the agent's own
// standard streams, environment (less the variables named in `withheld`) and
// working directory, without waiting: how a process that is not a service
// starts its copy. Returns the new process's id; fails when the program could
// not be executed.
Result<std::int64_t> startProcess(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& withheld = {});

// The log messages of a restart.
namespace events {
inline constexpr std::string_view kServiceRestart =
    "Buildroot service found, triggering full node restart";
inline constexpr std::string_view kExecutablePathFailed = "get executable path failed";
inline constexpr std::string_view kRestartFailed = "restart failed";
}  // namespace events

}  // namespace quellmor
