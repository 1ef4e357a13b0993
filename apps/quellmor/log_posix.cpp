#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quellmor/log_os.hpp"

namespace quellmor::logdetail {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

std::int64_t readClock(clockid_t clock) {
  timespec reading{};
  clock_gettime(clock, &reading);
  return static_cast<std::int64_t>(reading.tv_sec) * kNanosPerSecond + reading.tv_nsec;
}

// Taken while the program loads, so the clock reading of a report counts from
// (close to) the start of the process.
const std::int64_t kStartMonotonic = readClock(CLOCK_MONOTONIC);

// Floor division: an instant before the epoch still has a non-negative
// fraction of its second.
struct SplitNanos {
  time_t seconds = 0;
  int nanosecond = 0;
};

SplitNanos splitNanos(std::int64_t unixNanos) {
  std::int64_t whole = unixNanos / kNanosPerSecond;
  std::int64_t fraction = unixNanos % kNanosPerSecond;
  if (fraction < 0) {
    fraction += kNanosPerSecond;
    --whole;
  }
  return {static_cast<time_t>(whole), static_cast<int>(fraction)};
}

CivilTime fromTm(const tm& broken, int nanosecond) {
  CivilTime time;
  time.year = broken.tm_year + 1900;
  time.month = broken.tm_mon + 1;
  time.day = broken.tm_mday;
  time.hour = broken.tm_hour;
  time.minute = broken.tm_min;
  time.second = broken.tm_sec;
  time.nanosecond = nanosecond;
  time.offsetSeconds = broken.tm_gmtoff;
  // The abbreviation through strftime rather than read from tm_zone here:
  // tm_zone points into glibc's table of zone names, which glibc fills under
  // a lock that ThreadSanitizer cannot see, so a read in this file would be
  // reported as a race with another thread's first localtime_r.
  char zone[64] = "";
  if (strftime(zone, sizeof zone, "%Z", &broken) == 0) zone[0] = '\0';
  const std::size_t length = std::min(std::strlen(zone), sizeof time.zone - 1);
  std::memcpy(time.zone, zone, length);
  time.zone[length] = '\0';
  return time;
}

}  // namespace

Instant now() {
  return {readClock(CLOCK_REALTIME), readClock(CLOCK_MONOTONIC) - kStartMonotonic};
}

CivilTime localTime(std::int64_t unixNanos) {
  const SplitNanos split = splitNanos(unixNanos);
  tm broken{};
  if (localtime_r(&split.seconds, &broken) == nullptr) return utcTime(unixNanos);
  return fromTm(broken, split.nanosecond);
}

CivilTime utcTime(std::int64_t unixNanos) {
  const SplitNanos split = splitNanos(unixNanos);
  tm broken{};
  gmtime_r(&split.seconds, &broken);
  CivilTime time = fromTm(broken, split.nanosecond);
  time.offsetSeconds = 0;
  std::strcpy(time.zone, "UTC");
  return time;
}

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int syncDescriptor(int fd) {
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace quellmor::logdetail
