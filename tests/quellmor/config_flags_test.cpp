/*
 * Pins the agent's command-line handling: option syntax, integer forms, the quoting of bad values,
 * exit messages, the usage listing and where secrets sit among the arguments. parseCommandLine
 * returns a variant holding either the recorded values or an exit with status and message, and
 * each test that calls it first asserts which one it got. In the parameterised tests a struct
 * describes one row, a TEST_P body compares it and INSTANTIATE_TEST_SUITE_P supplies the rows, so
 * a new case is usually one more row.
 */
#include "quellmor/config_flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quellmor/text_ascii.hpp"

namespace quellmor {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The minimum is one further from zero than the maximum, so a magnitude of 2^63 is accepted with a
// minus sign and out of range without one.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(SecretValues, MarkEveryValueOfTheSecretOptionsInEveryForm) {
  // A span gives the index of the argument and the offset at which the secret starts in it. A
  // value in its own argument has offset 0; in "-node-secret=s1" it starts at 13, after the dash,
  // the 11 letters of the name and the equals sign. An empty value still gets a span, at offset
  // 13. Where -node-secret is itself the value of -proxy-user, or comes after "--" or a plain
  // word, it is no option and marks nothing.
  const struct {
    std::vector<std::string> args;
    std::vector<ArgumentSpan> secrets;
  } cases[] = {
      {{"-node-secret", "s1", "-proxy-pass", "p1"}, {{1, 0}, {3, 0}}},
      {{"-node-secret=s1", "--proxy-pass=p1"}, {{0, 13}, {1, 13}}},
      {{"--node-secret", "-x", "-node-id", "n"}, {{1, 0}}},
      {{"-node-secret=", "-node-secret", "again"}, {{0, 13}, {2, 0}}},
      {{"-proxy-user", "-node-secret", "-node-id", "n"}, {}},
      {{"-node-id", "n", "--", "-node-secret", "s"}, {}},
      {{"extra", "-node-secret", "s"}, {}},
      {{"-control-url=http://u:pw@h", "-interval", "5"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parseCommandLine(c.args);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
    const auto& secrets = std::get<CommandLine>(parsed).secretValues;
    // The sizes must agree before the loop, which indexes both lists. Comparing by index also
    // fixes the order, that of the arguments.
    ASSERT_EQ(secrets.size(), c.secrets.size());
    for (std::size_t i = 0; i < secrets.size(); ++i) {
      EXPECT_EQ(secrets[i].argument, c.secrets[i].argument) << "secret " << i;
      EXPECT_EQ(secrets[i].offset, c.secrets[i].offset) << "secret " << i;
    }
  }
}

TEST(UsageListing, MatchesThePublishedListingByteForByte) {
  // Options are listed by name in alphabetical order, with the type after the name and the
  // description on a line of its own, after four spaces and a tab. Since the whole text is one
  // string, a changed space, tab or final newline fails the test.
  const std::string expected =
      "Usage of ./bin/quellmor agent:\n"
      "  -city string\n"
      "    \tnode city\n"
      "  -config string\n"
      "    \tpath to JSON configuration file\n"
      "  -control-url string\n"
      "    \tcontrol center API base URL\n"
      "  -frp-server-id string\n"
      "    \tFRP server ID (default \"frps-bj-01\")\n"
      "  -interval int\n"
      "    \theartbeat interval in seconds\n"
      "  -node-id string\n"
      "    \tunique node ID\n"
      "  -node-secret string\n"
      "    \tnode authentication secret\n"
      "  -province string\n"
      "    \tnode province\n"
      "  -proxy-pass string\n"
      "    \tGOST proxy password\n"
      "  -proxy-user string\n"
      "    \tGOST proxy user\n"
      "  -public-ip string\n"
      "    \tnode public ip (default \"1.2.3.4\")\n"
      "  -timeout int\n"
      "    \tHTTP request timeout in seconds\n";
  // The program name is the caller's and appears unchanged after "Usage of".
  EXPECT_EQ(usageListing("./bin/quellmor agent"), expected);
}

struct IntegerCase {
  const char* text;
  std::int64_t value;
};

class OptionIntegerAccepts : public testing::TestWithParam<IntegerCase> {};

TEST_P(OptionIntegerAccepts, GivesTheValue) {
  const Result<std::int64_t> parsed = parseOptionInteger(GetParam().text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, GetParam().value);
}

// The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so "036" is 3 * 8
// + 6 = 30. An underscore may stand between digits or straight after the prefix, as in "0x_1E" and
// "0_36". Letter case makes no difference in prefixes or digits.
INSTANTIATE_TEST_SUITE_P(
    Forms, OptionIntegerAccepts,
    testing::Values(
        IntegerCase{"30", 30}, IntegerCase{"+30", 30}, IntegerCase{"-30", -30}, IntegerCase{"0", 0},
        IntegerCase{"-0", 0}, IntegerCase{"0x1E", 30}, IntegerCase{"0X1e", 30},
        IntegerCase{"-0x1e", -30}, IntegerCase{"3_0", 30}, IntegerCase{"1_000_000", 1000000},
        IntegerCase{"0b11110", 30}, IntegerCase{"0B1_1110", 30}, IntegerCase{"0o36", 30},
        IntegerCase{"0O36", 30}, IntegerCase{"036", 30}, IntegerCase{"0_36", 30},
        IntegerCase{"0x_1E", 30}, IntegerCase{"0o_3_6", 30}, IntegerCase{"00", 0},
        IntegerCase{"9223372036854775807", kMax}, IntegerCase{"-9223372036854775808", kMin},
        IntegerCase{"0x7FFFFFFFFFFFFFFF", kMax}, IntegerCase{"-0x8000000000000000", kMin}));

struct RejectedInteger {
  const char* text;
  const char* error;
};

class OptionIntegerRejects : public testing::TestWithParam<RejectedInteger> {};

TEST_P(OptionIntegerRejects, WithTheReason) {
  const Result<std::int64_t> parsed = parseOptionInteger(GetParam().text);
  // The parsed value is printed only on failure, when the result does hold one.
  ASSERT_FALSE(parsed.ok()) << "parsed as " << *parsed;
  EXPECT_EQ(parsed.error(), GetParam().error);
}

// These two reasons also end the "invalid value" messages that parseCommandLine gives for integer
// options.
constexpr const char* kSyntax = "parse error";
constexpr const char* kRange = "value out of range";

// Nothing is trimmed, so a space on either side is an error. "08" fails because its leading 0
// selects base 8, "0_x1E" because the underscore splits the prefix, and "1E" because a hex digit
// needs 0x. The bytes d9 a1 are U+0661, a digit in another script, and only ASCII digits count.
INSTANTIATE_TEST_SUITE_P(
    Syntax, OptionIntegerRejects,
    testing::Values(RejectedInteger{"", kSyntax}, RejectedInteger{"+", kSyntax},
                    RejectedInteger{"-", kSyntax}, RejectedInteger{"1.5", kSyntax},
                    RejectedInteger{"1e3", kSyntax}, RejectedInteger{" 30", kSyntax},
                    RejectedInteger{"30 ", kSyntax}, RejectedInteger{"30s", kSyntax},
                    RejectedInteger{"--1", kSyntax}, RejectedInteger{"+-1", kSyntax},
                    RejectedInteger{"_30", kSyntax}, RejectedInteger{"30_", kSyntax},
                    RejectedInteger{"3__0", kSyntax}, RejectedInteger{"0x", kSyntax},
                    RejectedInteger{"0b", kSyntax}, RejectedInteger{"0o", kSyntax},
                    RejectedInteger{"0x_", kSyntax}, RejectedInteger{"0_x1E", kSyntax},
                    RejectedInteger{"08", kSyntax}, RejectedInteger{"0b102", kSyntax},
                    RejectedInteger{"0o8", kSyntax}, RejectedInteger{"0x1G", kSyntax},
                    RejectedInteger{"1E", kSyntax}, RejectedInteger{"\xd9\xa1", kSyntax},
                    // A bad character outweighs an overflow that came before it.
                    RejectedInteger{"99999999999999999999x", kSyntax},
                    RejectedInteger{"99999999999999999999_", kSyntax}));

// 18446744073709551616 is 2^64, which would wrap to 0 in an unsigned 64-bit sum, so overflow has
// to be noticed while digits are added and not from the final value.
INSTANTIATE_TEST_SUITE_P(Range, OptionIntegerRejects,
                         testing::Values(RejectedInteger{"9223372036854775808", kRange},
                                         RejectedInteger{"-9223372036854775809", kRange},
                                         RejectedInteger{"18446744073709551616", kRange},
                                         RejectedInteger{"99999999999999999999", kRange},
                                         RejectedInteger{"0x8000000000000000", kRange},
                                         RejectedInteger{"-0x10000000000000000", kRange}));

// An empty optional stands for a refusal. Unlike parseOptionInteger, this parser gives no reason,
// so bad syntax and overflow look the same.
struct DecimalCase {
  const char* text;
  std::optional<std::int64_t> value;
};

class DecimalInteger : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalInteger, AcceptsOnlySignAndDigits) {
  EXPECT_EQ(ascii::parseDecimalInteger(GetParam().text), GetParam().value);
}

// The contrast with the option form matters here: "007" is plain decimal 7 and not base 8, while
// "3_0" and "0x1E", both valid for an option, are refused.
INSTANTIATE_TEST_SUITE_P(
    Forms, DecimalInteger,
    testing::Values(DecimalCase{"30", 30}, DecimalCase{"+30", 30}, DecimalCase{"-5", -5},
                    DecimalCase{"0", 0}, DecimalCase{"007", 7},
                    DecimalCase{"9223372036854775807", kMax},
                    DecimalCase{"-9223372036854775808", kMin}, DecimalCase{"", std::nullopt},
                    DecimalCase{"+", std::nullopt}, DecimalCase{"-", std::nullopt},
                    DecimalCase{"30s", std::nullopt}, DecimalCase{" 30", std::nullopt},
                    DecimalCase{"30 ", std::nullopt}, DecimalCase{"3_0", std::nullopt},
                    DecimalCase{"0x1E", std::nullopt}, DecimalCase{"1.5", std::nullopt},
                    DecimalCase{"9223372036854775808", std::nullopt},
                    DecimalCase{"-9223372036854775809", std::nullopt},
                    DecimalCase{"99999999999999999999", std::nullopt}));

struct QuoteCase {
  const char* text;
  const char* quoted;
};

class QuoteText : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteText, EscapesLikeTheMessagesShowValues) {
  EXPECT_EQ(quoteText(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteText,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"1.5", R"("1.5")"}, QuoteCase{"it's", R"("it's")"},
        QuoteCase{"a\"b\\c", R"("a\"b\\c")"}, QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuoteCase{"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
        QuoteCase{"h\xc3\xa9llo \xe4\xb8\xad", "\"h\xc3\xa9llo \xe4\xb8\xad\""},
        QuoteCase{"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"\xef\xbf\xbd", "\"\xef\xbf\xbd\""}, QuoteCase{"\xc2\x85", R"("\u0085")"},
        QuoteCase{"\xc2\xa0", R"("\u00a0")"}, QuoteCase{"\xe2\x80\x8b", R"("\u200b")"},
        QuoteCase{"\xef\xbb\xbf", R"("\ufeff")"}, QuoteCase{"\xf3\xb0\x80\x80", R"("\U000f0000")"},
        QuoteCase{"\xff", R"("\xff")"}, QuoteCase{"\xc0\x80", R"("\xc0\x80")"},
        QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"}, QuoteCase{"\xe2\x82", R"("\xe2\x82")"},
        QuoteCase{"\xe2\x82x", R"("\xe2\x82x")"},
        QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"}));

// The maps are keyed by option name without dashes. std::less<> is part of the map's type, and ==
// needs the same type on both sides, so it has to match the maps in CommandLine.
struct ParsedCase {
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, std::int64_t, std::less<>> integers;
};

class CommandLineValues : public testing::TestWithParam<ParsedCase> {};

TEST_P(CommandLineValues, RecordOnlyWhatOccurred) {
  const auto parsed = parseCommandLine(GetParam().args);
  // The message is streamed only when the assertion fails, which is when the variant holds a
  // CommandLineExit and std::get does not throw.
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
      << std::get<CommandLineExit>(parsed).message;
  // Whole maps are compared, so an option that was recorded without having occurred fails the test
  // too.
  EXPECT_EQ(std::get<CommandLine>(parsed).text, GetParam().text);
  EXPECT_EQ(std::get<CommandLine>(parsed).integers, GetParam().integers);
}

// An option without "=" takes the next argument whatever it looks like, so "-x" and even "--" can
// be values. With "=", the first one splits: "-city=a=b" gives "a=b". A repeated option keeps its
// last value, and "-node-id=" records an empty text, which differs from no entry. Options end at
// "--", a lone "-", an empty argument or a plain word; what follows is ignored, even the unknown
// "-nope".
INSTANTIATE_TEST_SUITE_P(
    Syntax, CommandLineValues,
    testing::Values(
        ParsedCase{{}, {}, {}},
        ParsedCase{{"-node-id", "a", "-node-id", "b"}, {{"node-id", "b"}}, {}},
        ParsedCase{{"--node-id=x", "-city", "c"}, {{"node-id", "x"}, {"city", "c"}}, {}},
        ParsedCase{{"-node-secret", "-x"}, {{"node-secret", "-x"}}, {}},
        ParsedCase{{"-node-id", "--"}, {{"node-id", "--"}}, {}},
        ParsedCase{{"-node-id="}, {{"node-id", ""}}, {}},
        ParsedCase{{"-config="}, {{"config", ""}}, {}},
        ParsedCase{{"-city=a=b", "-province", "p=q"}, {{"city", "a=b"}, {"province", "p=q"}}, {}},
        ParsedCase{{"extra", "-node-id", "x"}, {}, {}},
        ParsedCase{{"-city", "c", "extra", "-node-id", "x"}, {{"city", "c"}}, {}},
        ParsedCase{{"-", "-node-id", "x"}, {}, {}}, ParsedCase{{"", "-node-id", "x"}, {}, {}},
        ParsedCase{{"--", "-node-id", "x"}, {}, {}},
        ParsedCase{{"-city", "c", "--", "-nope"}, {{"city", "c"}}, {}},
        ParsedCase{{"-interval", "-5", "--timeout=0x1E"}, {}, {{"interval", -5}, {"timeout", 30}}},
        ParsedCase{{"-interval=1", "-interval", "2"}, {}, {{"interval", 2}}}));

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string message;
};

class CommandLineEnds : public testing::TestWithParam<ExitCase> {};

TEST_P(CommandLineEnds, WithStatusAndMessage) {
  const auto parsed = parseCommandLine(GetParam().args);
  // Fails the test cleanly here, since std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<CommandLineExit>(parsed));
  EXPECT_EQ(std::get<CommandLineExit>(parsed).status, GetParam().status);
  EXPECT_EQ(std::get<CommandLineExit>(parsed).message, GetParam().message);
}

// Help ends with status 0 and no message. Arguments are taken from left to right and the first
// that ends parsing decides, so the unknown "-nope" and the bad interval after a help option are
// never reported.
INSTANTIATE_TEST_SUITE_P(
    Help, CommandLineEnds,
    testing::Values(ExitCase{{"-h"}, 0, ""}, ExitCase{{"-help"}, 0, ""},
                    ExitCase{{"--help"}, 0, ""}, ExitCase{{"-help=1"}, 0, ""},
                    ExitCase{{"--h", "-nope"}, 0, ""},
                    ExitCase{{"-node-id", "x", "-help", "-interval", "bad"}, 0, ""}));

// Errors end with status 2, and here too the first one decides: "-nope" before "-help" is an
// error. Syntax errors show the argument as typed, whereas the other messages name the option with
// one dash, so "--nope=1" is reported as -nope. Names are case-sensitive, as "-H" shows.
// "-interval=" has an empty value and so fails as a number, while "-node-id" at the end has no
// argument at all.
INSTANTIATE_TEST_SUITE_P(
    Errors, CommandLineEnds,
    testing::Values(
        ExitCase{{"---x"}, 2, "bad flag syntax: ---x"},
        ExitCase{{"-=x"}, 2, "bad flag syntax: -=x"},
        ExitCase{{"--=x"}, 2, "bad flag syntax: --=x"},
        ExitCase{{"---"}, 2, "bad flag syntax: ---"},
        ExitCase{{"-nope"}, 2, "flag provided but not defined: -nope"},
        ExitCase{{"--nope=1"}, 2, "flag provided but not defined: -nope"},
        ExitCase{{"-H"}, 2, "flag provided but not defined: -H"},
        ExitCase{{"-Node-id", "x"}, 2, "flag provided but not defined: -Node-id"},
        ExitCase{{"-node-id"}, 2, "flag needs an argument: -node-id"},
        ExitCase{{"-node-id", "a", "--city"}, 2, "flag needs an argument: -city"},
        ExitCase{{"-interval", "1.5"}, 2, "invalid value \"1.5\" for flag -interval: parse error"},
        ExitCase{{"--timeout=99999999999999999999"},
                 2,
                 "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
        ExitCase{
            {"-interval", "3\"\t"}, 2, R"(invalid value "3\"\t" for flag -interval: parse error)"},
        ExitCase{{"-interval="}, 2, R"(invalid value "" for flag -interval: parse error)"},
        ExitCase{
            {"-interval", "x", "-help"}, 2, R"(invalid value "x" for flag -interval: parse error)"},
        ExitCase{{"-nope", "-help"}, 2, "flag provided but not defined: -nope"}));

}  // namespace
}  // namespace quellmor
