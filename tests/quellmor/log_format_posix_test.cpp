// The local time under the host's zone rules, set through TZ: how POSIX
// systems choose a zone.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "quellmor/log_format.hpp"
#include "quellmor/log_os.hpp"

namespace quellmor::logdetail {
namespace {

// Converts with the host's zone rules under a TZ setting, restoring the
// previous one afterwards.
class LocalZoneTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static std::string stampIn(const char* zone, std::int64_t unixNanos) {
    setenv("TZ", zone, 1);
    tzset();
    std::string out;
    appendTimestamp(out, localTime(unixNanos));
    return out;
  }

private:
  std::optional<std::string> saved_;
};

constexpr std::int64_t kApril29 = 1777474451LL * 1000000000 + 7999999;  // 14:54:11.007999999Z
constexpr std::int64_t kJanuary15 = 1768478400LL * 1000000000;          // 12:00:00Z

TEST_F(LocalZoneTest, OffsetZeroIsWrittenAsZ) {
  EXPECT_EQ(stampIn("UTC", kApril29), "2026-04-29T14:54:11.007Z");
}

TEST_F(LocalZoneTest, EastOfUtc) {
  EXPECT_EQ(stampIn("Asia/Shanghai", kApril29), "2026-04-29T22:54:11.007+0800");
}

TEST_F(LocalZoneTest, HalfHourWestOfUtc) {
  EXPECT_EQ(stampIn("America/St_Johns", kJanuary15), "2026-01-15T08:30:00.000-0330");
  EXPECT_EQ(stampIn("XYZ+3:30", kApril29), "2026-04-29T11:24:11.007-0330");
}

TEST_F(LocalZoneTest, MillisecondsAreTruncatedAcrossTheSecond) {
  constexpr std::int64_t kAlmostNextSecond = 1777474451LL * 1000000000 + 999600000;
  EXPECT_EQ(stampIn("UTC", kAlmostNextSecond), "2026-04-29T14:54:11.999Z");
}

TEST_F(LocalZoneTest, ZoneAbbreviationComesFromTheZone) {
  setenv("TZ", "XYZ+3:30", 1);
  tzset();
  CivilTime time = localTime(kApril29);
  EXPECT_STREQ(time.zone, "XYZ");
  EXPECT_EQ(time.offsetSeconds, -(3 * 3600 + 30 * 60));
  EXPECT_EQ(time.nanosecond, 7999999);
}

// A 32-bit time_t ends at 2038-01-19T03:14:07Z and an unsigned one at
// 2106-02-07T06:28:15Z; the log's stamps go on past both.
TEST_F(LocalZoneTest, StampsPastTheEndOfA32BitTime) {
  const struct {
    std::int64_t unixSeconds;
    const char* zone;
    const char* expected;
  } cases[] = {
      {2147483648LL, "UTC", "2038-01-19T03:14:08.000Z"},
      {2147483648LL, "Asia/Shanghai", "2038-01-19T11:14:08.000+0800"},
      {4294967296LL, "Asia/Shanghai", "2106-02-07T14:28:16.000+0800"},
      {-2147483649LL, "UTC", "1901-12-13T20:45:51.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stampIn(c.zone, c.unixSeconds * 1000000000), c.expected) << c.zone;
  }
}

}  // namespace
}  // namespace quellmor::logdetail
