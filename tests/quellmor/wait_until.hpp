#pragma once

// The one way a test waits for something another thread or process does:
// poll a condition, bounded, instead of sleeping for a guessed time.

#include <chrono>
#include <thread>

namespace quellmor::testing {

// True as soon as `holds()` is; false when it still does not hold after
// `timeout`. A test asserts the result, so a wait that runs out fails there
// rather than somewhere later.
template <class Predicate>
bool waitUntil(Predicate&& holds, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace quellmor::testing
