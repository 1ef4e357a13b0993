#pragma once

// The agent as a Windows service: the same executable and command line as on
// a console, started by the service control manager (SCM) instead.

#include <windows.h>

#include <optional>

#include "quellmor/log_file_windows.hpp"
#include "quellmor/main_os.hpp"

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

// Runs `agent` as the service the SCM started this process for, with the
// service's host; returns the process's exit status once the service has
// ended, or nothing when the process was not started by the SCM.
std::optional<int> runAsService(int argc, char** argv, AgentEntry agent);

// Whether the process runs as a service: a service gets its stop from the SCM
// alone, and writes its log to a file.
bool runsAsService();
// The service's part of the stop subscription: from now on a stop request is
// queued (queueStopSignal) rather than ending the process.
void subscribeServiceStop();
// The file the service's messages and log go to; null when it cannot be
// opened, and the lines are lost: a service has nowhere else.
LogFile* serviceLogFile();

}  // namespace quellmor::windows
