/*
 * Checks the builders of the log's text one at a time: each appends to an empty string, and the
 * whole result is compared with a literal. Most checks are tables, made of a case struct, a
 * PrintTo that labels a failing row and a parameterized test that runs the builder on each row.
 * Times are set by hand in civil() or converted by utcTime() from fixed counts, so no result
 * depends on the clock or the host's zone. The entry tests at the end put the pieces together,
 * starting from the one sample entry that entryAt() fills in.
 */
#include "quellmor/log_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <ostream>
#include <string>

#include "quellmor/log_os.hpp"

namespace quellmor::logdetail {
namespace {

using namespace std::chrono_literals;

std::string escaped(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

// Both texts are std::string because an input may hold a NUL byte, which would end a C string. The
// NulByte row passes the length 3 for the same reason, or the b after the NUL would be lost.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// struct. Without it a failing row would be shown as a dump of the object's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesTheBodyOfAJsonString) {
  EXPECT_EQ(escaped(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, EscapeTest,
    testing::Values(
        EscapeCase{"Plain", "heartbeat ok", "heartbeat ok"},
        EscapeCase{"QuoteAndBackslash", R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
        EscapeCase{"LineFeedReturnTab", "a\nb\rc\td", R"(a\nb\rc\td)"},
        EscapeCase{"OtherControlBytesAsLowercaseHex", std::string("\x01\x1b\x1f\x08\x0c", 5),
                   R"(\u0001\u001b\u001f\u0008\u000c)"},
        EscapeCase{"NulByte", std::string("a\0b", 3), R"(a\u0000b)"},
        EscapeCase{"HtmlCharactersSlashAndDeleteUnchanged", "/<>&\x7f", "/<>&\x7f"},
        EscapeCase{"MultiByteUtf8Copied", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        EscapeCase{"LineSeparatorsLeftAlone", "\xE2\x80\xA8\xE2\x80\xA9",
                   "\xE2\x80\xA8\xE2\x80\xA9"},
        EscapeCase{"StrayByte", "a\xFFz", R"(a\ufffdz)"},
        EscapeCase{"LoneContinuationByte", "\x80", R"(\ufffd)"},
        EscapeCase{"InvalidThreeByteSequenceGivesThree", "\xE2\x28\xA1", R"(\ufffd(\ufffd)"},
        EscapeCase{"TruncatedSequenceAtTheEnd", "x\xE2\x82", R"(x\ufffd\ufffd)"},
        EscapeCase{"OverlongFormRejected", "\xC0\xAF", R"(\ufffd\ufffd)"},
        EscapeCase{"SurrogateRejected", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"AboveLastCodePointRejected", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"EncodedReplacementCharacterCopied", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        EscapeCase{"EverythingAtOnce", "\"\\\n\r\t\x01\xC3\xA9\xFF",
                   "\\\"\\\\\\n\\r\\t\\u0001\xC3\xA9\\ufffd"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

struct DurationCase {
  std::int64_t nanoseconds;
  const char* expected;
};

void PrintTo(const DurationCase& c, std::ostream* os) {
  *os << c.nanoseconds << "ns";
}

class DurationTest : public testing::TestWithParam<DurationCase> {};

TEST_P(DurationTest, WritesTheLargestFittingUnits) {
  std::string out;
  appendDuration(out, GetParam().nanoseconds);
  EXPECT_EQ(out, GetParam().expected);
}

// The parameter type converts coarser units by itself, so ns(1500us) gives the count 1500000.
constexpr std::int64_t ns(std::chrono::nanoseconds d) {
  return d.count();
}

// Below one second a single unit carries the fraction; from one second on the text is split into
// hours, minutes and seconds, and a zero below the largest unit is kept, as in 1h0m5s. The bytes
// C2 B5 are the micro sign in UTF-8. The last row ends in 808 where the one before ends in 807:
// the magnitude of the smallest value is one more than the type can hold, so it can't be had by
// negating in 64 signed bits.
INSTANTIATE_TEST_SUITE_P(
    Texts, DurationTest,
    testing::Values(
        DurationCase{0, "0s"}, DurationCase{1, "1ns"}, DurationCase{999, "999ns"},
        DurationCase{1000, "1\xC2\xB5s"}, DurationCase{1500, "1.5\xC2\xB5s"},
        DurationCase{1001, "1.001\xC2\xB5s"}, DurationCase{ns(1500us), "1.5ms"},
        DurationCase{ns(100ms), "100ms"}, DurationCase{999999999, "999.999999ms"},
        DurationCase{ns(1s), "1s"}, DurationCase{ns(1500ms), "1.5s"}, DurationCase{ns(30s), "30s"},
        DurationCase{ns(90s), "1m30s"}, DurationCase{ns(1h), "1h0m0s"},
        DurationCase{ns(1h + 5s), "1h0m5s"},
        DurationCase{ns(25h + 1min + 1ns), "25h1m0.000000001s"}, DurationCase{ns(-5s), "-5s"},
        DurationCase{-1500, "-1.5\xC2\xB5s"},
        DurationCase{std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
        DurationCase{std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"}));

// The builder writes neither the braces around the members nor a separator after the last one. A
// duration becomes a quoted text, while integers of both widths stay bare numbers.
TEST(MembersTest, KeepOrderAndWriteEachKind) {
  std::string out;
  appendMembers(out, {textField("url", "http://127.0.0.1/api"), int64Field("status", 503),
                      int8Field("cpu", -1), durationField("interval", 30s),
                      errorField("connect \"refused\"")});
  EXPECT_EQ(out, R"("url": "http://127.0.0.1/api", "status": 503, "cpu": -1, "interval": "30s", )"
                 R"("error": "connect \"refused\"")");
}

// An unescaped quote or line feed in a key would break the object just as one in a value would.
TEST(MembersTest, EscapeKeysLikeValues) {
  std::string out;
  appendMembers(out, {int64Field("a\"b\n", std::numeric_limits<std::int64_t>::min())});
  EXPECT_EQ(out, R"("a\"b\n": -9223372036854775808)");
}

struct CallSiteCase {
  const char* file;
  int line;
  const char* expected;
};

void PrintTo(const CallSiteCase& c, std::ostream* os) {
  *os << c.file << ':' << c.line;
}

class CallSiteTest : public testing::TestWithParam<CallSiteCase> {};

TEST_P(CallSiteTest, KeepsTheLastTwoPathElements) {
  std::string out;
  appendCallSite(out, GetParam().file, GetParam().line);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CallSiteTest,
    testing::Values(CallSiteCase{"/home/builder/src/apps/quellmor/control.cpp", 131,
                                 "quellmor/control.cpp:131"},
                    CallSiteCase{"quellmor/main.cpp", 7, "quellmor/main.cpp:7"},
                    CallSiteCase{"main.cpp", 12, "main.cpp:12"},
                    CallSiteCase{"C:\\src\\quellmor\\log.cpp", 9, "quellmor/log.cpp:9"},
                    CallSiteCase{"/src/mixed\\dir/file.cpp", 1, "dir/file.cpp:1"},
                    CallSiteCase{"/top.cpp", 3, "/top.cpp:3"}));

// The fixed month and day have one digit each, so the expected texts also show the zero padding.
// The offset is in seconds east of UTC: 8 * 3600 is written +0800.
CivilTime civil(int hour, int minute, int second, int nanosecond, long offset, const char* zone) {
  CivilTime time;
  time.year = 2026;
  time.month = 4;
  time.day = 9;
  time.hour = hour;
  time.minute = minute;
  time.second = second;
  time.nanosecond = nanosecond;
  time.offsetSeconds = offset;
  // The bound is the size of the field itself: a longer abbreviation is cut short and still ends
  // in a NUL.
  std::snprintf(time.zone, sizeof time.zone, "%s", zone);
  return time;
}

struct StampCase {
  CivilTime time;
  const char* shortForm;
  const char* longForm;
};

void PrintTo(const StampCase& c, std::ostream* os) {
  *os << c.longForm;
}

class StampTest : public testing::TestWithParam<StampCase> {};

TEST_P(StampTest, WritesBothForms) {
  std::string shortForm;
  appendTimestamp(shortForm, GetParam().time);
  EXPECT_EQ(shortForm, GetParam().shortForm);
  std::string longForm;
  appendLongTimestamp(longForm, GetParam().time);
  EXPECT_EQ(longForm, GetParam().longForm);
}

// The short form cuts the fraction to three digits: 999600000 ns at 23:59:59 stays .999 and does
// not carry into the next day. The long form drops trailing zeros instead, giving .9996, and
// leaves out the point when the fraction is zero. An offset of zero is Z in the short form but
// +0000 in the long one. In the last row the abbreviation is itself a number, so +0545 appears
// twice.
INSTANTIATE_TEST_SUITE_P(
    Zones, StampTest,
    testing::Values(StampCase{civil(22, 54, 11, 7123456, 8 * 3600, "CST"),
                              "2026-04-09T22:54:11.007+0800",
                              "2026-04-09 22:54:11.007123456 +0800 CST"},
                    StampCase{civil(5, 4, 3, 0, 0, "UTC"), "2026-04-09T05:04:03.000Z",
                              "2026-04-09 05:04:03 +0000 UTC"},
                    StampCase{civil(23, 59, 59, 999600000, 0, "GMT"), "2026-04-09T23:59:59.999Z",
                              "2026-04-09 23:59:59.9996 +0000 GMT"},
                    StampCase{civil(8, 30, 0, 500000000, -(3 * 3600 + 30 * 60), "NST"),
                              "2026-04-09T08:30:00.500-0330", "2026-04-09 08:30:00.5 -0330 NST"},
                    StampCase{civil(0, 0, 0, 999999999, 5 * 3600 + 45 * 60, "+0545"),
                              "2026-04-09T00:00:00.999+0545",
                              "2026-04-09 00:00:00.999999999 +0545 +0545"}));

struct ClockCase {
  std::int64_t nanos;
  const char* expected;
};

void PrintTo(const ClockCase& c, std::ostream* os) {
  *os << c.nanos << "ns";
}

class ClockReadingTest : public testing::TestWithParam<ClockCase> {};

TEST_P(ClockReadingTest, HasExactlyNineDecimals) {
  std::string out;
  appendClockReading(out, GetParam().nanos);
  EXPECT_EQ(out, GetParam().expected);
}

// The leading space is part of the builder's output, so a reading can be appended straight after a
// timestamp. The fraction keeps its leading zeros: 1234567 ns is 0.001234567 s.
INSTANTIATE_TEST_SUITE_P(Readings, ClockReadingTest,
                         testing::Values(ClockCase{0, " m=+0.000000000"},
                                         ClockCase{1234567, " m=+0.001234567"},
                                         ClockCase{12000000001, " m=+12.000000001"}));

constexpr std::int64_t kApril29 = 1777474451LL * 1000000000 + 7999999;  // 14:54:11.007999999Z

TEST(UtcTimeTest, IgnoresTheLocalZone) {
  const struct {
    std::int64_t unixNanos;
    const char* expected;
  } cases[] = {
      {kApril29, "2026-04-29 14:54:11.007999999 +0000 UTC"},
      // A leap day past the end of a 32-bit time_t.
      {2214129600LL * 1000000000 + 5, "2040-02-29 12:00:00.000000005 +0000 UTC"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendLongTimestamp(out, utcTime(c.unixNanos));
    EXPECT_EQ(out, c.expected);
  }
}

// Only the level, the fields and the trace vary. The path is longer than the two elements an entry
// keeps, and the message holds quotes, so the expected lines also show that the path is shortened
// and the message left unescaped.
Entry entryAt(Level level, LogFields fields, std::string_view trace = {}) {
  Entry entry;
  entry.time = civil(22, 54, 11, 7000000, 8 * 3600, "CST");
  entry.level = level;
  entry.file = "/build/apps/quellmor/control.cpp";
  entry.line = 131;
  entry.message = "heartbeat rejected by \"server\"";
  entry.fields = fields;
  entry.trace = trace;
  return entry;
}

// An empty list leaves out the tab and the braces as well, rather than giving an empty object.
TEST(EntryTest, WithoutFieldsEndsAfterTheMessage) {
  std::string out;
  appendEntry(out, entryAt(Level::Info, {}));
  EXPECT_EQ(out,
            "2026-04-09T22:54:11.007+0800\tINFO\tquellmor/control.cpp:131\t"
            "heartbeat rejected by \"server\"\n");
}

TEST(EntryTest, FieldsFollowInBraces) {
  std::string out;
  appendEntry(out, entryAt(Level::Debug,
                           {int8Field("cpu", 37), int8Field("mem", 52), int64Field("conns", 12)}));
  EXPECT_EQ(out,
            "2026-04-09T22:54:11.007+0800\tDEBUG\tquellmor/control.cpp:131\t"
            "heartbeat rejected by \"server\"\t{\"cpu\": 37, \"mem\": 52, \"conns\": 12}\n");
}

TEST(EntryTest, TraceFollowsWarnAndErrorOnly) {
  constexpr std::string_view kTrace = "quellmor::sendHeartbeat\n\t/p/control.cpp:131";
  LogFields status = {int64Field("status", 503)};
  const std::string head =
      "2026-04-09T22:54:11.007+0800\t%s\tquellmor/control.cpp:131\t"
      "heartbeat rejected by \"server\"\t{\"status\": 503}";
  // The placeholder in head is swapped for the word of the level. The trace starts on a new line
  // and gets its closing line feed from the builder, since kTrace has none at its end.
  for (Level level : {Level::Warn, Level::Error}) {
    std::string out;
    appendEntry(out, entryAt(level, status, kTrace));
    std::string expected = head;
    expected.replace(expected.find("%s"), 2, levelWord(level));
    EXPECT_EQ(out, expected + "\n" + std::string(kTrace) + "\n");
  }
  for (Level level : {Level::Debug, Level::Info}) {
    std::string out;
    appendEntry(out, entryAt(level, status, kTrace));
    // find() gives the first line feed; if that is also the last character, the entry is one line
    // and the trace, which contains a line feed of its own, was dropped.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  }
}

// A null file alone marks the caller as unknown: the line number 131 is still set in the entry and
// must not show up.
TEST(EntryTest, UnknownCallerLeavesOutTheCallSiteAndItsTab) {
  Entry entry = entryAt(Level::Info, {});
  entry.file = nullptr;
  std::string out;
  appendEntry(out, entry);
  EXPECT_EQ(out, "2026-04-09T22:54:11.007+0800\tINFO\theartbeat rejected by \"server\"\n");
}

}  // namespace
}  // namespace quellmor::logdetail
