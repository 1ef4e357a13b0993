/*
 * Checks the JSON writer's functions for strings, integers and maps, which append to a string that
 * the caller supplies. Each test starts from an empty string and compares the complete output, so
 * surplus or missing bytes fail as well as wrong ones.
 */
#include "quellmor/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quellmor {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

struct EscapeCase {
  std::string input;
  std::string written;  // without the surrounding quotation marks
};

TEST(JsonWriter, EscapesStringsByteForByte) {
  // This is the six-character escape, whereas a genuine U+FFFD in the input keeps its three UTF-8
  // bytes.
  const std::string replacement = "\\ufffd";
  const std::vector<EscapeCase> cases = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0", 1), "\\u0000"},
      {"\x01\x1f\x0b", "\\u0001\\u001f\\u000b"},
      {"a<b>c&d", "a\\u003cb\\u003ec\\u0026d"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"/\x7f", "/\x7f"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},                                  // a real U+FFFD stays
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // é and an emoji
      {"\xff", replacement},
      {"\xc3"
       "a",
       replacement + "a"},                                        // lead byte without continuation
      {"\x80\xbf", replacement + replacement},                    // stray continuation bytes
      {"\xc0\x80", replacement + replacement},                    // overlong NUL
      {"\xed\xa0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},  // > U+10FFFF
      {"x\xe2\x82", "x" + replacement + replacement},  // cut off at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(jsonString(c.input), "\"" + c.written + "\"");
  }
}

// INT64_MIN is the delicate case: its magnitude does not fit in the signed type, so negating it
// before printing would overflow.
TEST(JsonWriter, WritesIntegersAsPlainDecimals) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {-1, "-1"},
      {3128, "3128"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"}};
  for (const auto& [value, written] : cases) {
    std::string out;
    json::appendInt(out, value);
    EXPECT_EQ(out, written);
  }
}

// Keys compare as unsigned bytes: Z is 0x5a, _ is 0x5f, a is 0x61 and é starts with 0xc3, so é
// comes last. A prefix such as "a" precedes "ab".
TEST(JsonWriter, SortsMapMembersByKeyBytes) {
  json::StringMap members;
  for (const char* key : {"b", "\xc3\xa9", "ab", "a", "_", "Z"}) members[key] = std::int64_t{1};
  std::string out;
  json::appendMap(out, members);
  EXPECT_EQ(out, "{\"Z\":1,\"_\":1,\"a\":1,\"ab\":1,\"b\":1,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace quellmor
