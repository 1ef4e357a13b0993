#pragma once

// The text of a log line, built without touching the clock, the stack or any
// descriptor so that every byte of it can be checked in isolation.

#include <cstdint>
#include <string>
#include <string_view>

#include "quellmor/log.hpp"

namespace quellmor::logdetail {

enum class Level : std::uint8_t { Debug, Info, Warn, Error };

std::string_view levelWord(Level level);
inline bool carriesTrace(Level level) {
  return level == Level::Warn || level == Level::Error;
}

// A wall-clock instant broken down in one time zone.
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  long offsetSeconds = 0;  // east of UTC
  char zone[16] = "UTC";   // the zone's abbreviation
};

// 2026-04-29T22:54:11.007+0800, or ...Z at offset zero.
void appendTimestamp(std::string& out, const CivilTime& time);
// 2026-04-29 22:54:11.007123456 +0800 CST, the form of the write-error report.
void appendLongTimestamp(std::string& out, const CivilTime& time);
// " m=+1.000000000": the monotonic reading that follows a long time stamp.
void appendClockReading(std::string& out, std::int64_t nanosSinceStart);

// dir/file.cpp:42 from the compiler's path, whichever separator it used.
void appendCallSite(std::string& out, std::string_view file, int line);

// The body of a quoted string: control bytes escaped, broken UTF-8 replaced.
void appendEscaped(std::string& out, std::string_view text);
// 1h0m0s, 1.5ms, 999ns, -5s ...
void appendDuration(std::string& out, std::int64_t nanoseconds);
void appendInteger(std::string& out, std::int64_t value);
// "key": value, "key": value (without the braces).
void appendMembers(std::string& out, LogFields fields);

struct Entry {
  CivilTime time;
  Level level = Level::Info;
  const char* file = nullptr;  // null when the caller is unknown: no call site is written
  int line = 0;
  std::string_view message;
  LogFields fields;
  std::string_view trace;  // written after the first line when the level carries one
};

// The complete line, closing LF included.
void appendEntry(std::string& out, const Entry& entry);

}  // namespace quellmor::logdetail
