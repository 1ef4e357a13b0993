/*
 * Starts a Windows service again from a separate helper process. The service name and the old
 * process id travel as a four-item command line, built by one function and parsed back by another.
 * The helper then waits for that process to end, polls the service until it reports stopped, and
 * starts it.
 */
#include "quellmor/restart_service_windows.hpp"

#include <windows.h>

#include <charconv>

#include "quellmor/handle_windows.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor::windows {
namespace {

// The whole text must be a decimal number from 1 to 4294967295: "", "12x", "-1" and "0" all give
// nothing.
std::optional<std::uint32_t> processIdFrom(std::string_view text) {
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc{} || end != text.data() + text.size() || id == 0) return std::nullopt;
  return id;
}

void waitForProcessEnd(std::uint32_t processId, std::chrono::milliseconds limit) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
  // Already gone (or never seen): nothing to wait for.
  if (process == nullptr) return;
  // A timeout is treated like an exit; the state poll that follows decides whether a start is
  // tried.
  WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  CloseHandle(process);
}

// A failed query counts as not stopped, so the caller simply polls again.
bool reportsStopped(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) &&
         status.dwCurrentState == SERVICE_STOPPED;
}

}  // namespace

std::vector<std::string> restartHelperArguments(const std::string& program,
                                                const RestartHelperRequest& request) {
  return {program, std::string(kRestartHelperRole), request.serviceName,
          std::to_string(request.processId)};
}

std::optional<RestartHelperRequest> restartHelperRequest(
    const std::vector<std::string>& arguments) {
  if (arguments.size() != 4 || arguments[1] != kRestartHelperRole || arguments[2].empty()) {
    return std::nullopt;
  }
  const std::optional<std::uint32_t> processId = processIdFrom(arguments[3]);
  if (!processId) return std::nullopt;
  return RestartHelperRequest{arguments[2], *processId};
}

int runRestartHelper(const RestartHelperRequest& request, RestartHelperLimits limits) {
  // The service manager starts nothing while the old process still runs
  // (Wine's reports a dead service as running with its old process id), so
  // the process's end comes first, then the reported state.
  waitForProcessEnd(request.processId, limits.wait);
  const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return 1;
  const ServiceHandle service(OpenServiceW(manager.get(), wideFromUtf8(request.serviceName).c_str(),
                                           SERVICE_QUERY_STATUS | SERVICE_START));
  if (service.get() == nullptr) return 1;
  // The deadline is set only now, so with the default limits both waits together can take about 60
  // s.
  const auto deadline = std::chrono::steady_clock::now() + limits.wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reportsStopped(service.get())) {
      if (StartServiceW(service.get(), 0, nullptr)) return 0;
      // Already running is not final: the loop polls on until the deadline, while any other start
      // error ends the helper with 1.
      if (GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) return 1;
    }
    Sleep(static_cast<DWORD>(limits.poll.count()));
  }
  return 1;
}

}  // namespace quellmor::windows
