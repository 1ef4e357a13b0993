#pragma once

// A thread starter that refuses every thread, as the system does once a
// process limit is reached, for tests of how each caller takes a refusal.

#include <cstddef>
#include <functional>

#include "quellmor/thread.hpp"

namespace quellmor::testing {

inline constexpr const char* kThreadRefusal = "start thread: Resource temporarily unavailable";

inline Status refuseThread(std::function<void()>, std::size_t) {
  return failure(kThreadRefusal);
}

}  // namespace quellmor::testing
