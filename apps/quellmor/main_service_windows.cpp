#include "quellmor/main_service_windows.hpp"

#include <tlhelp32.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quellmor/config.hpp"
#include "quellmor/log.hpp"
#include "quellmor/log_file_windows.hpp"
#include "quellmor/main_platform.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/restart_platform.hpp"
#include "quellmor/restart_service_windows.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {
namespace windows {

SERVICE_STATUS ServiceControls::status(DWORD state, DWORD waitHint) {
  state_ = state;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  if (state == SERVICE_RUNNING || state == SERVICE_STOP_PENDING) {
    status.dwControlsAccepted =
        SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? ++checkPoint_ : 0;
  status.dwWaitHint = pending ? waitHint : 0;
  return status;
}

SERVICE_STATUS ServiceControls::starting() {
  return status(SERVICE_START_PENDING, kStartWaitHint);
}

SERVICE_STATUS ServiceControls::running() {
  checkPoint_ = 0;
  return status(SERVICE_RUNNING, 0);
}

void ServiceControls::subscribe() {
  subscribed_ = true;
}

ControlReply ServiceControls::onControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN: {
      if (state_ == SERVICE_STOPPED) return {};
      if (!subscribed_) return {NO_ERROR, stopped(0), ControlAction::EndNow};
      const bool first = state_ != SERVICE_STOP_PENDING;
      return {NO_ERROR, status(SERVICE_STOP_PENDING, kStopWaitHint),
              first ? ControlAction::QueueStop : ControlAction::None};
    }
    case SERVICE_CONTROL_INTERROGATE:
      return {};
    default:
      return {ERROR_CALL_NOT_IMPLEMENTED, std::nullopt, ControlAction::None};
  }
}

SERVICE_STATUS ServiceControls::stopped(int exitStatus) {
  SERVICE_STATUS report = status(SERVICE_STOPPED, 0);
  if (exitStatus != 0) {
    report.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    report.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  }
  return report;
}

RecoveryActions::RecoveryActions()
    : actions{{{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}}},
      failureActions{},
      nonCrashFailures{TRUE} {
  failureActions.dwResetPeriod = 24 * 60 * 60;
  failureActions.cActions = static_cast<DWORD>(actions.size());
  failureActions.lpsaActions = actions.data();
}

bool isServiceManagerImage(std::wstring_view image) {
  const std::size_t slash = image.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) image.remove_prefix(slash + 1);
  constexpr std::wstring_view kName = L"services.exe";
  if (image.size() != kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i) {
    if (towlower(image[i]) != kName[i]) return false;
  }
  return true;
}

namespace {

enum class Parent { ServiceManager, Other, Unknown };

// One snapshot of the process list: finding the parent's image name this way
// takes milliseconds, while the dispatcher's refusal of a console process
// takes 10 s under Wine whenever another service runs.
Parent parentProcess() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Parent::Unknown;
  std::vector<PROCESSENTRY32W> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    entries.push_back(entry);
  }
  CloseHandle(snapshot);
  const DWORD self = GetCurrentProcessId();
  DWORD parentId = 0;
  bool found = false;
  for (const PROCESSENTRY32W& candidate : entries) {
    if (candidate.th32ProcessID == self) {
      parentId = candidate.th32ParentProcessID;
      found = true;
    }
  }
  if (!found) return Parent::Unknown;
  for (const PROCESSENTRY32W& candidate : entries) {
    if (candidate.th32ProcessID == parentId) {
      return isServiceManagerImage(candidate.szExeFile) ? Parent::ServiceManager : Parent::Other;
    }
  }
  // A parent that has ended cannot be the SCM, which outlives its services.
  return Parent::Other;
}

struct Service {
  std::mutex mutex;  // between the control handler and the service thread
  ServiceControls controls;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::string name;
  int argc = 0;
  char** argv = nullptr;
  AgentEntry agent = nullptr;
  std::unique_ptr<LogFile> logFile;  // the configuration step's and the log's
};

Service* service = nullptr;

void report(const SERVICE_STATUS& status) {
  SERVICE_STATUS copy = status;
  SetServiceStatus(service->handle, &copy);
}

[[noreturn]] void endService(int exitStatus) {
  {
    std::lock_guard lock(service->mutex);
    report(service->controls.stopped(exitStatus));
  }
  std::_Exit(exitStatus);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  ControlReply reply;
  {
    std::lock_guard lock(service->mutex);
    reply = service->controls.onControl(control);
    if (reply.report) report(*reply.report);
  }
  if (reply.action == ControlAction::QueueStop) queueStopSignal();
  if (reply.action == ControlAction::EndNow) std::_Exit(0);
  return reply.result;
}

// Opened by the first to write, the configuration step (its messages) or the
// log. Without a file the lines are lost: a service has nowhere else.
LogFile* serviceLogFile() {
  if (!service->logFile) {
    const Result<std::string> executable = executablePath();
    Result<std::unique_ptr<LogFile>> opened =
        LogFile::open(logFilePathBeside(executable ? wideFromUtf8(*executable) : std::wstring()));
    if (opened) service->logFile = std::move(*opened);
  }
  return service->logFile.get();
}

// The restart starts the helper instead of a new copy: the SCM is to start
// the new instance, after this one has reported itself stopped.
Status startRestartHelper(const std::string& program, const std::vector<std::string>&) {
  const RestartHelperRequest request{service->name, GetCurrentProcessId()};
  return startProcess(program, restartHelperArguments(program, request));
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  service->name = argc > 0 && argv[0] != nullptr ? utf8FromWide(argv[0]) : "";
  service->handle =
      RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", onServiceControl, nullptr);
  if (service->handle == nullptr) return;
  {
    std::lock_guard lock(service->mutex);
    report(service->controls.starting());
  }
  handRestartsTo({startRestartHelper, [](int status) { endService(status); }});
  // The arguments are the service's command line, not the start parameters
  // of argv: the SCM passes the installed options on every start.
  service->agent(service->argc, service->argv);
}

}  // namespace

bool runsAsService() {
  return service != nullptr && service->handle != nullptr;
}

void subscribeServiceStop() {
  std::lock_guard lock(service->mutex);
  service->controls.subscribe();
}

}  // namespace windows

int launchAgent(int argc, char** argv, AgentEntry agent) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto request = windows::restartHelperRequest(arguments)) {
    return windows::runRestartHelper(*request);
  }
  if (auto request = windows::installHelperRequest(arguments)) {
    return windows::runInstallHelper(*request);
  }
  if (windows::parentProcess() != windows::Parent::Other) {
    windows::service = new windows::Service;
    windows::service->argc = argc;
    windows::service->argv = argv;
    windows::service->agent = agent;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), windows::serviceMain},
                                    {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) return 0;
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
    delete windows::service;
    windows::service = nullptr;
  }
  agent(argc, argv);
  return 0;
}

ConfigEnd configEnd() {
  if (!windows::runsAsService()) return {};
  return {[](std::string_view text) {
            if (windows::LogFile* file = windows::serviceLogFile()) file->write(text);
          },
          [](int status) { windows::endService(status); }};
}

namespace {

// The log writes through this to the service's log file, which the
// configuration step may already have written to.
class ServiceLogOutput final : public LogOutput {
public:
  explicit ServiceLogOutput(windows::LogFile* file) : file_(file) {}
  int write(std::string_view text) override {
    return file_ != nullptr ? file_->write(text) : ERROR_INVALID_HANDLE;
  }
  int sync() override { return file_ != nullptr ? file_->sync() : ERROR_INVALID_HANDLE; }

private:
  windows::LogFile* file_;
};

}  // namespace

Log& agentLog() {
  if (!windows::runsAsService()) {
    static Log log;
    return log;
  }
  static Log log(std::make_unique<ServiceLogOutput>(windows::serviceLogFile()));
  return log;
}

void reportStarted() {
  if (!windows::runsAsService()) return;
  std::lock_guard lock(windows::service->mutex);
  windows::report(windows::service->controls.running());
}

void endProcess(int status) {
  if (windows::runsAsService()) windows::endService(status);
  std::_Exit(status);
}

}  // namespace quellmor
