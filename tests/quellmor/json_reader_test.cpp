/*
 * Checks the JSON reader through parse in both its extents, keyMatches, unquote and unquoteView.
 * Most tests are tables of texts, with the failing text put into the trace. A parsed value is
 * judged by its kind and by raw, the exact stretch of text it covers. String contents come from a
 * second step that takes the quoted text, so a string can pass the parser and still need repair
 * when decoded. One test sends the writer's output back through the parser and both decoders, so a
 * change to either module's string handling can show up here.
 */
#include "quellmor/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quellmor/json_writer.hpp"

namespace quellmor {
namespace {

// With WholeText, anything but white space after the value is an error; the FirstValue test calls
// json::parse itself.
Result<json::Value> parseWhole(std::string_view text) {
  return json::parse(text, json::Extent::WholeText);
}

struct SyntaxCase {
  std::string text;
  bool valid;
};

// Only space, tab, carriage return and line feed count as white space, so a form feed, a vertical
// tab and a byte order mark are all refused. The last row gives its length of 3 explicitly:
// without it the string would end at the NUL and be a valid "{}".
TEST(JsonReader, AcceptsOnlyOneValueSurroundedByJsonWhiteSpace) {
  const std::vector<SyntaxCase> cases = {
      {"{}", true},
      {" \t\r\n{\"code\":1} \t\r\n", true},
      {"null", true},
      {"{ \"code\" : 1 , \"message\" : \"m\" }", true},
      {"", false},
      {" \n\t\r", false},
      {"\f{}", false},
      {"{}\v", false},
      {"\xef\xbb\xbf{}", false},
      {"{} x", false},
      {"{}{}", false},
      {"null null", false},
      {std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(parseWhole(c.text).ok(), c.valid);
  }
}

// Each text breaks the grammar in one place, from a missing value to an unclosed array. The row
// with \x01 is an ordinary literal because the raw control byte itself must stand inside the
// string. The last row is a complete value followed by a stray character.
TEST(JsonReader, RejectsMalformedJsonWithItsOffset) {
  const std::vector<std::string> texts = {R"({"a":})",
                                          R"({"a" 1})",
                                          R"({"a":1,})",
                                          R"({,})",
                                          R"([1,])",
                                          R"({"a":1)",
                                          R"({"a":[1})",
                                          "{\"a\":\"\x01\"}",
                                          R"({"a":"\q"})",
                                          R"({"a":"\u12g4"})",
                                          R"({"a":01})",
                                          R"({"a":1.})",
                                          R"({"a":1e})",
                                          R"({"a":-})",
                                          R"({"a":tru})",
                                          R"({"a":nul})",
                                          R"({"a":+1})",
                                          R"({"a":.5})",
                                          R"({"a":'x'})",
                                          R"({a:1})",
                                          R"({"a":"x)",
                                          R"({"a":[)",
                                          R"({"code":5,"result":{"commands":[{"type":"A"}]}} x)"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto value = parseWhole(text);
    ASSERT_FALSE(value.ok());
    EXPECT_NE(value.error().find("offset"), std::string::npos) << value.error();
  }
  // Offsets count bytes from zero: in "{} x" the braces are 0 and 1, the space 2 and the x 3. The
  // loop above asks only that an offset is named; these two lines fix the exact wording.
  EXPECT_EQ(parseWhole("{} x").error(),
            "json: invalid character 'x' after top-level value at offset 3");
  EXPECT_EQ(parseWhole("").error(), "json: unexpected end of JSON input at offset 0");
}

// Builds an object nested to exactly `depth` levels: nested(3) gives {"deep":[[]],"code":9}. The
// depth must be at least 1, since 0 would wrap around in the unsigned subtraction. The member
// after the arrays makes the parser carry on in the outer object once it has climbed back out.
std::string nested(std::size_t depth) {
  // The outer object is one level; the arrays make up the rest.
  return "{\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + ",\"code\":9}";
}

// Tests both sides of the limit: 10000 levels parse and 10001 fail. Comparing raw with the whole
// text shows that the deep value was read to its closing brace.
TEST(JsonReader, AllowsNestingUpToTenThousandLevels) {
  const std::string deepestText = nested(10000);
  const auto deepest = parseWhole(deepestText);
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(deepest->kind, json::Kind::Object);
  EXPECT_EQ(deepest->raw, deepestText);
  const std::string tooDeepText = nested(10001);
  const auto tooDeep = parseWhole(tooDeepText);
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_NE(tooDeep.error().find("exceeded max depth"), std::string::npos) << tooDeep.error();
}

TEST(JsonReader, FoldsKeysUnderSimpleCaseFoldingOnly) {
  EXPECT_TRUE(json::keyMatches("SUCCESS", "success"));
  EXPECT_TRUE(
      json::keyMatches("\xc5\xbf"
                       "uccess",
                       "success"));  // LONG S
  // The literal is split because the e that follows is a hex digit and would be read as part of
  // the \xaa escape. The d in the next two keys needs the same split.
  EXPECT_TRUE(
      json::keyMatches("\xe2\x84\xaa"
                       "ey",
                       "key"));  // KELVIN SIGN
  EXPECT_FALSE(
      json::keyMatches("\xc4\xb1"
                       "d",
                       "id"));  // dotless i
  EXPECT_FALSE(
      json::keyMatches("\xc4\xb0"
                       "d",
                       "id"));  // I with dot above
  EXPECT_FALSE(json::keyMatches("succes", "success"));
  EXPECT_FALSE(json::keyMatches("successs", "success"));
  EXPECT_FALSE(json::keyMatches("", "success"));
}

// Both ways a string value is read must agree: the copy, and the view that
// falls back to a decoded copy only when the text needs decoding.
void expectDecodesTo(const std::string& quoted, const std::string& decoded) {
  EXPECT_EQ(json::unquote(quoted), decoded);
  // The returned view may point into this string, so it has to outlive the comparison.
  std::string storage;
  EXPECT_EQ(json::unquoteView(quoted, storage), decoded);
}

struct StringCase {
  std::string written;  // JSON string body, without quotes
  std::string decoded;
};

TEST(JsonReader, DecodesStringsAndReplacesWhatIsNotUnicode) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<StringCase> cases = {
      {R"(a\"b\\c\/d\be\ff\ng\rh\ti)", "a\"b\\c/d\be\ff\ng\rh\ti"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\ud800)", fffd},
      {R"(\udc00)", fffd},
      {R"(\ud800x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800\ud800\udc00)", fffd + "\xf0\x90\x80\x80"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", fffd},
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xc3", fffd},
      {"\xed\xa0\x80", fffd + fffd + fffd},
      {"\xc0\xaf", fffd + fffd},
      {"\x7f/", "\x7f/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.written));
    const std::string quoted = "\"" + c.written + "\"";
    // The parser must accept even the texts with lone surrogates or broken UTF-8: these are mended
    // in decoding and are not syntax errors.
    ASSERT_TRUE(parseWhole(quoted).ok());
    expectDecodesTo(quoted, c.decoded);
  }
}

// The texts mix characters that the writer escapes with others it leaves alone. All are
// well-formed UTF-8, since a broken byte would come back as U+FFFD and not as itself.
TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
  const std::vector<std::string> texts = {"", "RESTART", "<a & b>\"\\\n\t\x01\x7f",
                                          "\xe2\x80\xa8\xe2\x80\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd"};
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string written;
    json::appendString(written, text);
    const auto value = parseWhole(written);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value->kind, json::Kind::String);
    expectDecodesTo(written, text);
  }
}

// Parsing stops where the first value ends, even with no separator: "-1.5e3e" yields -1.5e3 and
// leaves the second e unread.
TEST(JsonReaderFirstValue, ReadsOneValueAndIgnoresTheRest) {
  struct FirstValueCase {
    std::string text;
    json::Kind kind;
    std::string raw;
  };
  const std::vector<FirstValueCase> cases = {
      {" \n{\"a\":[1,2]} garbage {", json::Kind::Object, "{\"a\":[1,2]}"},
      {"null{", json::Kind::Null, "null"},
      {"nullx", json::Kind::Null, "null"},
      {"123abc", json::Kind::Number, "123"},
      {"-1.5e3e", json::Kind::Number, "-1.5e3"},
      {"\"x\"\"y\"", json::Kind::String, "\"x\""},
      {"[]]", json::Kind::Array, "[]"},
      {"false true", json::Kind::False, "false"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = json::parse(c.text, json::Extent::FirstValue);
    ASSERT_TRUE(value.ok()) << value.error();
    EXPECT_EQ(value->kind, c.kind);
    EXPECT_EQ(value->raw, c.raw);
  }
  // An incomplete first value still fails. "1." is not cut back to a valid 1, because the point
  // commits the number to a digit after it.
  for (const std::string text : {"", "  ", "\xef\xbb\xbf{}", "{\"a\":", "tru", "1.", "-"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::parse(text, json::Extent::FirstValue).ok());
  }
}

}  // namespace
}  // namespace quellmor
