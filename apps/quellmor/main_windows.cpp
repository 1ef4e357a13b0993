#include <fcntl.h>
#include <io.h>
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "quellmor/main_platform.hpp"
#include "quellmor/main_service_windows.hpp"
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

}  // namespace quellmor
