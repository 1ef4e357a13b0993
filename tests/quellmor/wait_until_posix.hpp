#pragma once

// Waiting for a child process the test started, and for no other.

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>

#include "wait_until.hpp"

namespace quellmor::testing {

// The exit status of the child `pid` once it has ended, reaping it; nothing
// when it is still running after `timeout` or ended by a signal.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  if (!ended || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace quellmor::testing
