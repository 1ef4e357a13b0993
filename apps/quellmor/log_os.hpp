#pragma once

// What the log needs from the operating system: the clocks, the local zone
// and raw descriptor output. One implementation per operating system
// (log_posix.cpp, log_windows.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "quellmor/log_format.hpp"

namespace quellmor::logdetail {

struct Instant {
  std::int64_t unixNanos = 0;        // wall clock, nanoseconds since the epoch
  std::int64_t nanosSinceStart = 0;  // monotonic clock, since the process started
};

Instant now();
// The instant broken down in the host's local zone, or in UTC.
CivilTime localTime(std::int64_t unixNanos);
CivilTime utcTime(std::int64_t unixNanos);

// Hands all of text to the descriptor, resuming after partial writes and
// interruptions; returns 0 or the errno of the write that failed.
int writeAll(int fd, std::string_view text);
// Commits the descriptor's data to stable storage; returns 0 or an errno.
int syncDescriptor(int fd);

}  // namespace quellmor::logdetail
