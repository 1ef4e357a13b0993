#pragma once

// The restart of the agent while it runs as a Windows service. Starting a new
// copy of itself would leave the service manager with a dead service, so the
// service starts a short-lived helper (its own executable in a private role),
// reports itself stopped and ends; the helper waits for the old process and
// the stopped state, then starts the service again.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmor::windows {

// The helper's first argument. The service manager never passes it, and the
// option parser rejects it, so no command line of the agent itself means it.
inline constexpr std::string_view kRestartHelperRole = "--quellmor-restart-helper";

struct RestartHelperRequest {
  std::string serviceName;
  std::uint32_t processId = 0;  // the service process that is ending
};

// The helper's command line, program name first.
std::vector<std::string> restartHelperArguments(const std::string& program,
                                                const RestartHelperRequest& request);

// The request in a command line that restartHelperArguments built; nothing
// for every other command line.
std::optional<RestartHelperRequest> restartHelperRequest(const std::vector<std::string>& arguments);

struct RestartHelperLimits {
  std::chrono::milliseconds wait{30000};  // for the old process, then for STOPPED
  std::chrono::milliseconds poll{50};
};

// Waits until the old process has ended and the service reports STOPPED, then
// starts it. Returns the helper's exit status: 0 once the service was started.
int runRestartHelper(const RestartHelperRequest& request, RestartHelperLimits limits = {});

}  // namespace quellmor::windows
