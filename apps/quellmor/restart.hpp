#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quellmor/log.hpp"
#include "quellmor/result.hpp"

namespace quellmor {

// Restarts the node service through its script, or starts a fresh copy of the
// agent with the same arguments; either way the process then ends with status
// 0. Returns only when the restart could not be started (logged).
void restartSelf(Log& log);

// The command line the agent was started with, program name first. Recorded by
// main before anything else runs; the self-restart hands it on unchanged.
void rememberArguments(int argc, char** argv);

// How a self-restart starts the new copy and ends this process, for a process
// that must not simply re-execute itself: a Windows service hands the restart
// to its service manager and reports itself stopped before it ends.
struct RestartHandOff {
  std::function<Status(const std::string& program, const std::vector<std::string>& arguments)>
      startCopy;
  std::function<void(int status)> exit;
};
void handRestartsTo(RestartHandOff handOff);

}  // namespace quellmor
