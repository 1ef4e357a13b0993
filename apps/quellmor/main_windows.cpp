#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "quellmor/main_console.hpp"
#include "quellmor/main_install_windows.hpp"
#include "quellmor/main_os.hpp"
#include "quellmor/main_service_windows.hpp"
#include "quellmor/main_windows.hpp"
#include "quellmor/restart_service_windows.hpp"
#include "quellmor/text_windows.hpp"
#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

HANDLE stopEvent = nullptr;
std::atomic<bool> stopQueued{false};

bool isTermination(DWORD event) {
  return event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
}

// Runs on a thread the system starts for each event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  windows::queueStopSignal();
  // Returning from a close, logoff or shutdown event lets the system end the
  // process at once; held here, it waits until the agent has ended it itself
  // (or the system's grace period runs out).
  if (isTermination(event)) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

namespace windows {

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

}  // namespace
}  // namespace windows

// The queue has room for one: the first request wakes the main thread, later
// ones are dropped.
void windows::queueStopSignal() {
  if (!stopQueued.exchange(true) && stopEvent != nullptr) SetEvent(stopEvent);
}

void prepareProcess() {
  // Lines end in LF alone, as on every other platform: the C runtime's text
  // mode must not add a CR to what goes to standard error directly.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void useUtf8Arguments(int& argc, char**& argv) {
  // main is handed its arguments in the ANSI code page, which cannot spell
  // every character; the UTF-16 command line can.
  static std::vector<std::string> arguments;
  static std::vector<char*> pointers;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  arguments.clear();
  for (int i = 0; i < count; ++i) arguments.push_back(windows::utf8FromWide(wide[i]));
  LocalFree(wide);
  pointers.clear();
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  argc = count;
  argv = pointers.data();
}

// Console events are delivered on threads of their own, never on this one, so
// the task needs no shielding.
Status startTaskWithoutStopSignals(std::function<void()> task, std::size_t stackBytes) {
  return startDetachedThread(std::move(task), stackBytes);
}

void subscribeStopSignals() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A service gets its stop from the SCM alone: it also receives the logoff
  // event of every user who logs off, which must not stop it.
  if (windows::runsAsService()) {
    windows::subscribeServiceStop();
  } else {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
}

void waitForStopSignal() {
  if (stopEvent == nullptr) {
    while (!stopQueued) Sleep(100);
    return;
  }
  WaitForSingleObject(stopEvent, INFINITE);
}

int launchAgent(int argc, char** argv, AgentEntry agent) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto request = windows::restartHelperRequest(arguments)) {
    return windows::runRestartHelper(*request);
  }
  if (auto request = windows::installHelperRequest(arguments)) {
    return windows::runInstallHelper(*request);
  }
  if (windows::parentProcess() != windows::Parent::Other) {
    if (const std::optional<int> status = windows::runAsService(argc, argv, agent)) return *status;
  }
  return runOnConsole(argc, argv, agent);
}

// A service's log goes to the file its configuration step may already have
// written to.
Log& agentLog() {
  if (!windows::runsAsService()) {
    static Log log;
    return log;
  }
  static Log log(windows::outputTo(windows::serviceLogFile()));
  return log;
}

}  // namespace quellmor
