/*
 * Runs the agent under the service control manager (SCM) and answers its controls. runAsService
 * fills the single process-wide Service and gives its thread to the dispatcher, which has
 * serviceMain run on another one; that registers the handler, reports the start and runs the agent
 * with a ServiceHost. ServiceControls only decides which status and action follow from a call; its
 * callers send the status under the Service mutex, and onServiceControl carries out the action. A
 * stop ends the process at once until subscribeServiceStop has been called, and is queued for the
 * main thread afterwards.
 */
#include "quellmor/main_service_windows.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quellmor/main_windows.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/restart_service_windows.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {
namespace windows {

// Records the new state and builds its report. Stop controls are accepted only while running or
// stopping, not during the start. The checkpoint rises with each pending report, which shows the
// SCM progress: after running() has reset it, the first stop reports 1 and a repeated one 2.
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
      // Once the stopped report is built, a further stop is answered with NO_ERROR and sends no
      // status.
      if (state_ == SERVICE_STOPPED) return {};
      if (!subscribed_) return {NO_ERROR, stopped(0), ControlAction::EndNow};
      // Must be read before status() overwrites state_: only the first stop is queued, a repeat
      // merely reports a higher checkpoint.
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

// An exit status of 3, for example, is reported as ERROR_SERVICE_SPECIFIC_ERROR with 3 as the
// specific code; 0 leaves both fields zero.
SERVICE_STATUS ServiceControls::stopped(int exitStatus) {
  SERVICE_STATUS report = status(SERVICE_STOPPED, 0);
  if (exitStatus != 0) {
    report.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    report.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  }
  return report;
}

namespace {

struct Service {
  std::mutex mutex;  // between the control handler and the service thread
  ServiceControls controls;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::string name;
  // What serviceMain, which the dispatcher calls without a context, runs.
  int argc = 0;
  char** argv = nullptr;
  AgentEntry agent = nullptr;
  std::unique_ptr<LogFile> logFile;  // the configuration step's and the log's
};

// Null on a console. Set before the dispatcher starts, because serviceMain and the handler reach
// their state through it alone.
Service* service = nullptr;

// Called with the mutex held, so reports reach the SCM in the order the states changed. The copy
// is there because SetServiceStatus takes a non-const pointer.
void report(const SERVICE_STATUS& status) {
  SERVICE_STATUS copy = status;
  SetServiceStatus(service->handle, &copy);
}

[[noreturn]] void endService(int exitStatus) {
  {
    std::lock_guard lock(service->mutex);
    report(service->controls.stopped(exitStatus));
  }
  // Ends without running static destructors, so threads still at work do not lose the objects they
  // use.
  std::_Exit(exitStatus);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  ControlReply reply;
  {
    std::lock_guard lock(service->mutex);
    reply = service->controls.onControl(control);
    if (reply.report) report(*reply.report);
  }
  // Acts after the report has been sent and the lock released; for EndNow the SCM has thus already
  // been told of the stop.
  if (reply.action == ControlAction::QueueStop) queueStopSignal();
  if (reply.action == ControlAction::EndNow) std::_Exit(0);
  return reply.result;
}

// The restart starts the helper instead of a new copy: the SCM is to start
// the new instance, after this one has reported itself stopped.
Status startRestartHelper(const std::string& program) {
  const RestartHelperRequest request{service->name, GetCurrentProcessId()};
  const Result<std::int64_t> started =
      startProcess(program, restartHelperArguments(program, request));
  if (!started) return failure(started.error());
  return success();
}

class ServiceHost final : public ProcessHost {
public:
  ServiceHost(int argc, char** argv) : arguments_(argv, argv + argc) {}

  const std::vector<std::string>& arguments() const override { return arguments_; }
  void print(std::string_view text) override {
    if (LogFile* file = serviceLogFile()) file->write(text);
  }
  // The argument list is ignored: the SCM supplies the installed options to the new instance.
  Status startCopy(const std::string& program, const std::vector<std::string>&) override {
    return startRestartHelper(program);
  }
  void end(int status) override { endService(status); }
  void reportRunning() override {
    std::lock_guard lock(service->mutex);
    report(service->controls.running());
  }

private:
  std::vector<std::string> arguments_;
};

void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  // Kept in UTF-8 for the restart helper's request, which names the service to start again.
  service->name = argc > 0 && argv[0] != nullptr ? utf8FromWide(argv[0]) : "";
  service->handle =
      RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", onServiceControl, nullptr);
  if (service->handle == nullptr) return;
  {
    std::lock_guard lock(service->mutex);
    report(service->controls.starting());
  }
  // The arguments are the service's command line, not the start parameters
  // of argv: the SCM passes the installed options on every start.
  static ServiceHost host(service->argc, service->argv);
  service->agent(service->argc, service->argv, host);
}

}  // namespace

bool runsAsService() {
  // The handle counts too: the answer turns true only once the control handler is registered.
  return service != nullptr && service->handle != nullptr;
}

void subscribeServiceStop() {
  std::lock_guard lock(service->mutex);
  service->controls.subscribe();
}

std::optional<int> runAsService(int argc, char** argv, AgentEntry agent) {
  service = new Service;
  service->argc = argc;
  service->argv = argv;
  service->agent = agent;
  // The SCM ignores the table's name for a service that has its process to itself, so it can stay
  // empty.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  // This error alone means that the SCM did not start the process. Clearing the pointer then makes
  // runsAsService false, so the caller can go on as a console program; any other error gives exit
  // status 1.
  if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 1;
  delete service;
  service = nullptr;
  return std::nullopt;
}

// Opened by the first to write, the configuration step (its messages) or the
// log.
LogFile* serviceLogFile() {
  // A failed open is not remembered, so the next call tries again. The Service keeps ownership of
  // the file; callers only borrow the pointer.
  if (!service->logFile) {
    const Result<std::string> executable = executablePath();
    Result<std::unique_ptr<LogFile>> opened =
        LogFile::open(logFilePathBeside(executable ? wideFromUtf8(*executable) : std::wstring()));
    if (opened) service->logFile = std::move(*opened);
  }
  return service->logFile.get();
}

}  // namespace windows
}  // namespace quellmor
