#pragma once

#include <chrono>
#include <cstdint>

#include "quellmor/cancellation.hpp"

namespace quellmor {

// A fixed-rate schedule measured from its start, with room for one pending
// tick: a heartbeat that overruns a period is followed at once by the next,
// and the ticks it overran beyond that one are dropped, never made up. Driven
// by a monotonic clock, so a step of the wall clock changes nothing.
class Ticker {
public:
  using Clock = Cancellation::Clock;

  // `period` must be positive.
  Ticker(std::chrono::nanoseconds period, Clock::time_point start)
      : period_(period), start_(start) {}

  // When to wake for the next tick, seen at `now`: a tick that is already due
  // gives a time that has passed.
  Clock::time_point nextTick(Clock::time_point now) {
    const std::int64_t due = (now - start_) / period_;
    if (due > delivered_) {
      delivered_ = due;
      return now;
    }
    ++delivered_;
    return tickTime(delivered_);
  }

private:
  Clock::time_point tickTime(std::int64_t tick) const {
    std::int64_t offset = 0;
    std::int64_t at = 0;
    if (__builtin_mul_overflow(period_.count(), tick, &offset) ||
        __builtin_add_overflow(start_.time_since_epoch().count(), offset, &at) ||
        at > farFuture().time_since_epoch().count()) {
      return farFuture();
    }
    return Clock::time_point(Clock::duration(at));
  }

  std::chrono::nanoseconds period_;
  Clock::time_point start_;
  std::int64_t delivered_ = 0;
};

}  // namespace quellmor
