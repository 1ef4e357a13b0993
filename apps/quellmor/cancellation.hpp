#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace quellmor {

// The heartbeat cycle's cancellation: cancelled once by the entry point,
// watched by the cycle and by every heartbeat exchange in flight.
class Cancellation {
public:
  using Clock = std::chrono::steady_clock;

  // Wakes every waiter and runs every registered callback; later calls do
  // nothing.
  void cancel();
  bool isCancelled() const;

  // Blocks until `deadline` or the cancellation, whichever comes first;
  // returns true when cancelled.
  bool waitUntil(Clock::time_point deadline) const;

  // Runs `wake` once when cancelled (at once if already cancelled). The
  // callback must be quick and must not call back into this object. Returns an
  // id for `unsubscribe`, after which the callback is guaranteed not to run.
  // Watching does not change the cancellation, so watchers holding it const
  // may subscribe.
  std::uint64_t subscribe(std::function<void()> wake) const;
  void unsubscribe(std::uint64_t id) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool cancelled_ = false;
  mutable std::uint64_t nextId_ = 1;
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace quellmor
