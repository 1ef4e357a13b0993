#pragma once

// The agent as a Windows service: the same executable and command line as on
// a console, started by the service control manager (SCM) instead.

#include <windows.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellmor::windows {

// How long the SCM is told to wait between two reports of a pending state.
inline constexpr DWORD kStartWaitHint = 10000;
inline constexpr DWORD kStopWaitHint = 5000;

// The SCM's control requests, as the agent sees them.
enum class ControlAction {
  None,       // nothing to do beyond the reply
  QueueStop,  // wake the main thread for the orderly shutdown
  EndNow,     // a stop before the agent subscribed: the process ends at once
};

struct ControlReply {
  DWORD result = NO_ERROR;               // what the handler returns to the SCM
  std::optional<SERVICE_STATUS> report;  // the status to report first, if any
  ControlAction action = ControlAction::None;
};

// The service's side of the conversation with the SCM: which status to report
// when, and what each control asks of the agent. Not thread-safe: the caller
// serialises the handler's calls and the service thread's.
class ServiceControls {
public:
  SERVICE_STATUS starting();
  // Reported before the registration, so a slow control center never makes
  // the SCM give up on the start.
  SERVICE_STATUS running();
  // From now on a stop request is queued for the main thread; before, like a
  // signal before the subscription, it ends the process at once.
  void subscribe();
  ControlReply onControl(DWORD control);
  // The last report of the process: exit status 0 as success, any other as
  // the service-specific exit code.
  SERVICE_STATUS stopped(int exitStatus);

private:
  SERVICE_STATUS status(DWORD state, DWORD waitHint);

  DWORD state_ = SERVICE_STOPPED;
  DWORD checkPoint_ = 0;
  bool subscribed_ = false;
};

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

// Whether a process image name (with or without its directory) is the SCM's.
bool isServiceManagerImage(std::wstring_view image);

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

// Shared with the console side of main: whether the process runs as a
// service, the service's part of the stop subscription, and the queue of the
// one stop request that both sides fill.
bool runsAsService();
void subscribeServiceStop();
void queueStopSignal();

}  // namespace quellmor::windows
