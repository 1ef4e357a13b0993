#pragma once

// The restart's system calls, one implementation per operating system
// (restart_posix.cpp, restart_windows.cpp), behind a seam for tests.

#include <functional>
#include <string>
#include <vector>

#include "quellmor/log.hpp"
#include "quellmor/process.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/result.hpp"

namespace quellmor {

// The node service script of Buildroot nodes; empty on platforms whose nodes
// have none.
extern const char* const kServiceScript;

// Starts `sh -c "nohup <script> restart > /dev/null 2>&1 &"` with the null
// device as its standard streams, without waiting; the outcome is not reported.
void startServiceScript();

// What the restart needs of the system, as a seam for tests.
struct RestartSystem {
  std::string scriptPath;
  std::function<bool(const std::string&)> exists;
  std::function<void()> startServiceScript;
  std::function<Result<std::string>()> executablePath;
  std::function<Status(const std::string&, const std::vector<std::string>&)> startCopy;
  std::function<std::vector<std::string>()> arguments;
  std::function<void(int)> exit;

  // The running process's: the copy is started and the process ended
  // through `host`, which must outlive the system.
  static RestartSystem forHost(ProcessHost& host);
};

void restartWith(const RestartSystem& system, Log& log);

}  // namespace quellmor
