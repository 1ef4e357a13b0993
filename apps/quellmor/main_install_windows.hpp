#pragma once

// The installer's helper role of the agent's executable: what the Windows
// installer cannot do by itself at install time, run as the agent's own
// executable with a private first argument.

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmor::windows {

// The private first argument of the installer's helper role.
inline constexpr std::string_view kInstallHelperRole = "--quellmor-install-helper";

// The installer's request: protect the configuration directory, copy the
// configuration file given at install into it (when one was given) and set
// the service's recovery actions.
struct InstallHelperRequest {
  std::string serviceName;
  std::string configDirectory;
  std::string configSource;  // empty: keep the file already there
};

std::optional<InstallHelperRequest> installHelperRequest(const std::vector<std::string>& arguments);

// Carries the request out; returns the exit status (0 on success), with the
// failure on standard error.
int runInstallHelper(const InstallHelperRequest& request);

// The configuration part of it: creates and protects the directory, copies
// the file given and protects it; the same status.
int installConfiguration(const InstallHelperRequest& request);

// The recovery actions set at install: restart after 5 s, again after 5 s,
// then after 60 s, the count reset after a day without failure; also for a
// stop with a non-zero exit code, not only for a crash.
struct RecoveryActions {
  std::array<SC_ACTION, 3> actions;
  SERVICE_FAILURE_ACTIONSW failureActions;
  SERVICE_FAILURE_ACTIONS_FLAG nonCrashFailures;

  RecoveryActions();
  RecoveryActions(const RecoveryActions&) = delete;  // failureActions points into it
  RecoveryActions& operator=(const RecoveryActions&) = delete;
};

}  // namespace quellmor::windows
