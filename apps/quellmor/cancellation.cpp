#include "quellmor/cancellation.hpp"

#include <utility>

namespace quellmor {

void Cancellation::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return;
  cancelled_ = true;
  // The callbacks run under the lock so that `unsubscribe` returning means the
  // callback is neither running nor about to run; they are required to be
  // quick and not to re-enter this object.
  for (auto& [id, wake] : callbacks_) wake();
  callbacks_.clear();
  changed_.notify_all();
}

bool Cancellation::isCancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

bool Cancellation::waitUntil(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [this] { return cancelled_; });
}

std::uint64_t Cancellation::subscribe(std::function<void()> wake) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t id = nextId_++;
  if (cancelled_) {
    lock.unlock();
    wake();
    return id;
  }
  callbacks_.emplace(id, std::move(wake));
  return id;
}

void Cancellation::unsubscribe(std::uint64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace quellmor
