#pragma once

#include <functional>

#include "quellmor/result.hpp"

namespace quellmor {

// Starts `task` on a thread of its own that nobody joins. The system refuses
// a thread when a limit is reached (on Linux the user's process limit counts
// threads too); the refusal comes back as a failure with the system's reason
// instead of the exception std::thread throws, so that every caller decides
// whether it can do without the thread.
Status startDetachedThread(std::function<void()> task);

// How startDetachedThread starts a thread. A real system refuses only under a
// limit set from outside the process; tests put a starter of their own in
// place to reach each caller's handling of a refusal.
using ThreadStarter = Status (*)(std::function<void()> task);

// The system's own starter.
Status systemThreadStarter(std::function<void()> task);

// Puts `starter` in place for its lifetime, then the one it replaced back.
class ScopedThreadStarter {
public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

private:
  ThreadStarter replaced_;
};

}  // namespace quellmor
