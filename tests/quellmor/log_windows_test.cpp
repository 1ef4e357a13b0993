#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "quellmor/log.hpp"
#include "quellmor/log_os.hpp"
#include "quellmor/log_trace.hpp"
#include "quellmor/platform.hpp"

namespace quellmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A pipe whose write end is a C runtime descriptor in text mode, the mode
// that would turn LF into CR LF if the log wrote through the runtime.
class TextModePipe {
public:
  TextModePipe() { EXPECT_EQ(_pipe(fds_, 1 << 20, _O_TEXT), 0); }
  ~TextModePipe() {
    if (fds_[0] >= 0) _close(fds_[0]);
    if (fds_[1] >= 0) _close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }

  // Everything written so far, as raw bytes.
  std::string drain() {
    _close(fds_[1]);
    fds_[1] = -1;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fds_[0]));
    std::string out;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read > 0) {
      out.append(buffer, read);
    }
    return out;
  }

private:
  int fds_[2] = {-1, -1};
};

TEST(WindowsOutput, BytesReachTheHandleUnchangedWithoutCarriageReturns) {
  TextModePipe pipe;
  ASSERT_EQ(logdetail::writeAll(pipe.writeEnd(), "one\ntwo\r\nthree\n"), 0);
  EXPECT_EQ(pipe.drain(), "one\ntwo\r\nthree\n");
}

int warningLine = 0;

// Kept out of line, so that it is a frame of its own with its own symbol.
[[gnu::noinline]] void logAWarning(Log& log) {
  warningLine = __LINE__ + 1;
  log.warn("heartbeat rejected by server", {int64Field("status", 503)});
}

TEST(WindowsOutput, LogLinesEndInLineFeedsAlone) {
  TextModePipe pipe;
  {
    Log log(pipe.writeEnd(), pipe.writeEnd());
    log.info("agent shutting down");
    logAWarning(log);
  }
  const std::string text = pipe.drain();
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  EXPECT_THAT(text, HasSubstr("\tINFO\tquellmor/log_windows_test.cpp:"));
  EXPECT_THAT(text, HasSubstr("\tagent shutting down\n"));
}

// The trace names the test's own functions with their source file and line,
// read by libbacktrace from the executable's debug information.
TEST(WindowsStackTrace, NamesTheCallersFunctionsWithFileAndLine) {
  TextModePipe pipe;
  {
    Log log(pipe.writeEnd(), pipe.writeEnd());
    logAWarning(log);
  }
  const std::string text = pipe.drain();
  const std::string file = std::filesystem::path(__FILE__).generic_string();
  EXPECT_THAT(text, HasSubstr("heartbeat rejected by server\t{\"status\": 503}\n"
                              "quellmor::(anonymous namespace)::logAWarning\n\t" +
                              file + ":" + std::to_string(warningLine) + "\n"));
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nquellmor::\\(anonymous namespace\\)::WindowsStackTrace_"
                       "NamesTheCallersFunctionsWithFileAndLine_Test::TestBody\n\t[^\n]*"
                       "log_windows_test\\.cpp:[0-9]+")))
      << text;
}

TEST(WindowsStackTrace, LibbacktraceIsGivenTheRunningExecutable) {
  const char* path = logdetail::backtraceExecutable();
  ASSERT_NE(path, nullptr);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_THAT(std::string(path), ::testing::EndsWith("log_windows_test.exe"));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long daysFromCivil(long year, long month, long day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yearOfEra = year - era * 400;
  const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

long secondsSinceEpoch(const logdetail::CivilTime& t) {
  return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600L + t.minute * 60L + t.second;
}

TEST(WindowsClock, LocalTimeMinusItsOffsetIsUniversalTime) {
  const std::int64_t nanos = logdetail::now().unixNanos;
  const logdetail::CivilTime local = logdetail::localTime(nanos);
  const logdetail::CivilTime utc = logdetail::utcTime(nanos);
  EXPECT_EQ(secondsSinceEpoch(utc), nanos / 1000000000);
  EXPECT_EQ(secondsSinceEpoch(local) - local.offsetSeconds, secondsSinceEpoch(utc));
  EXPECT_EQ(local.nanosecond, utc.nanosecond);
  EXPECT_LT(std::abs(local.offsetSeconds), 15 * 3600L);
}

TEST(WindowsClock, UniversalTimeOfKnownInstants) {
  // 2026-04-29T14:54:11.007Z and one tenth of a millisecond before a second.
  const logdetail::CivilTime t = logdetail::utcTime(1777474451007000000);
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 4);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 14);
  EXPECT_EQ(t.minute, 54);
  EXPECT_EQ(t.second, 11);
  EXPECT_EQ(t.nanosecond, 7000000);
  const logdetail::CivilTime edge = logdetail::utcTime(1777474451999900000);
  EXPECT_EQ(edge.second, 11);
  EXPECT_EQ(edge.nanosecond, 999900000);
  const logdetail::CivilTime before = logdetail::utcTime(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.nanosecond, 999999999);
}

}  // namespace
}  // namespace quellmor
