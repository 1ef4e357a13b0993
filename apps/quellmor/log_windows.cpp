#include <io.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>

#include "quellmor/log_os.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor::logdetail {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;  // FILETIME counts 100 ns
// 1601-01-01 (the FILETIME epoch) to 1970-01-01, in FILETIME ticks.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

std::int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Taken while the program loads, so the clock reading of a report counts from
// (close to) the start of the process.
const std::int64_t kStartMonotonic = monotonicNanos();

std::int64_t ticksOf(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

FILETIME fileTimeOf(std::int64_t ticks) {
  const auto bits = static_cast<std::uint64_t>(ticks);
  return {static_cast<DWORD>(bits), static_cast<DWORD>(bits >> 32)};
}

// Floor division: the fraction of the second is never negative.
std::int64_t wholeSeconds(std::int64_t unixNanos) {
  std::int64_t seconds = unixNanos / kNanosPerSecond;
  if (unixNanos % kNanosPerSecond < 0) --seconds;
  return seconds;
}

int nanosecondOf(std::int64_t unixNanos) {
  return static_cast<int>(unixNanos - wholeSeconds(unixNanos) * kNanosPerSecond);
}

CivilTime fromSystemTime(const SYSTEMTIME& time, int nanosecond) {
  CivilTime civil;
  civil.year = time.wYear;
  civil.month = time.wMonth;
  civil.day = time.wDay;
  civil.hour = time.wHour;
  civil.minute = time.wMinute;
  civil.second = time.wSecond;
  civil.nanosecond = nanosecond;
  return civil;
}

// Windows names its zones in full ("W. Europe Standard Time"); the initials
// of the words stand in for the abbreviation it does not have ("WEST").
void abbreviate(const wchar_t* name, char (&out)[sizeof CivilTime{}.zone]) {
  std::size_t length = 0;
  bool wordStart = true;
  for (const wchar_t* c = name; *c != L'\0' && length + 1 < sizeof out; ++c) {
    if (wordStart && *c >= L'A' && *c <= L'Z') out[length++] = static_cast<char>(*c);
    wordStart = *c == L' ';
  }
  out[length] = '\0';
}

void setZoneName(CivilTime& civil) {
  TIME_ZONE_INFORMATION zone{};
  const DWORD kind = GetTimeZoneInformation(&zone);
  if (kind == TIME_ZONE_ID_INVALID) {
    std::strcpy(civil.zone, "");
    return;
  }
  const long daylightOffset = -(zone.Bias + zone.DaylightBias) * 60L;
  const bool daylight = zone.DaylightDate.wMonth != 0 && civil.offsetSeconds == daylightOffset &&
                        zone.DaylightBias != zone.StandardBias;
  abbreviate(daylight ? zone.DaylightName : zone.StandardName, civil.zone);
}

}  // namespace

Instant now() {
  FILETIME wall{};
  GetSystemTimePreciseAsFileTime(&wall);
  return {(ticksOf(wall) - kUnixEpochTicks) * 100, monotonicNanos() - kStartMonotonic};
}

// The instant's whole second in FILETIME ticks.
std::int64_t secondTicks(std::int64_t unixNanos) {
  return wholeSeconds(unixNanos) * kTicksPerSecond + kUnixEpochTicks;
}

CivilTime utcTime(std::int64_t unixNanos) {
  const FILETIME file = fileTimeOf(secondTicks(unixNanos));
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&file, &utc);
  CivilTime civil = fromSystemTime(utc, nanosecondOf(unixNanos));
  civil.offsetSeconds = 0;
  std::strcpy(civil.zone, "UTC");
  return civil;
}

// The zone's rules for that instant (daylight saving included), as the system
// knows them; the offset is whatever separates local from universal time.
CivilTime localTime(std::int64_t unixNanos) {
  const std::int64_t ticks = secondTicks(unixNanos);
  const FILETIME file = fileTimeOf(ticks);
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME localFile{};
  if (!FileTimeToSystemTime(&file, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFile)) {
    return utcTime(unixNanos);
  }
  CivilTime civil = fromSystemTime(local, nanosecondOf(unixNanos));
  civil.offsetSeconds = static_cast<long>((ticksOf(localFile) - ticks) / kTicksPerSecond);
  setZoneName(civil);
  return civil;
}

// WriteFile on the handle itself: the C runtime's text mode would turn every
// LF into CR LF.
int writeAll(int fd, std::string_view text) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr)) return GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(written);
  }
  return 0;
}

int syncDescriptor(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  return FlushFileBuffers(handle) ? 0 : static_cast<int>(GetLastError());
}

}  // namespace quellmor::logdetail
