/*
 * Turns the argument list into the text values, integers and secret positions that buildConfig
 * merges, or into an exit status with its message. parseCommandLine takes the options from left to
 * right, looks each name up in the settings table and returns at the first error. Integer values
 * go through parseOptionInteger, which splits off the sign and leaves base, digits and underscores
 * to parseMagnitude. quoteText renders values for the error messages and the usage listing. No
 * state is kept between calls.
 */
#include "quellmor/config_flags.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "quellmor/text_ascii.hpp"
#include "quellmor/text_utf8.hpp"

namespace quellmor {
namespace {

// Decides which values are recorded for hideArgumentValues to overwrite. A further secret option
// has to be named here too, or its value stays readable in the process's argument strings.
bool holdsSecret(const Setting& option) {
  return option.text == &Config::NodeSecret || option.text == &Config::ProxyPass;
}

// 0-35 for a digit or letter, 36 for anything else, so that one comparison
// with the base rejects both foreign characters and digits too big for it.
unsigned digitValue(char c) {
  if (ascii::isDigit(c)) return static_cast<unsigned>(c - '0');
  const char lower = ascii::toLower(c);
  if (lower >= 'a' && lower <= 'z') return static_cast<unsigned>(lower - 'a' + 10);
  return 36;
}

// Underscores may only separate digits, or a base prefix from a digit:
// "3_0" and "0x_1E" pass, "_30", "3__0" and "30_" do not.
bool underscoresWellPlaced(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char prefix = ascii::toLower(s[1]);
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      // The prefix counts as a digit, so an underscore may follow it directly. The letters a to f
      // are digits only after 0x.
      i = 2;
      saw = '0';
      hex = prefix == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char lower = ascii::toLower(s[i]);
    if (ascii::isDigit(s[i]) || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
    } else if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

enum class MagnitudeStatus { Ok, Syntax, Range };

struct Magnitude {
  std::uint64_t value = 0;
  MagnitudeStatus status = MagnitudeStatus::Ok;
};

// The unsigned part of an option integer. A bad character is a syntax error
// even after the value has already overflowed.
Magnitude parseMagnitude(std::string_view s) {
  if (s.empty()) return {0, MagnitudeStatus::Syntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a character after it: "0x" alone is read as octal, where x is no digit, and
    // so is a syntax error. A plain leading 0 also means octal, so "010" is 8 and "08" is an
    // error.
    const char prefix = s.size() >= 3 ? ascii::toLower(s[1]) : '\0';
    const bool named = prefix == 'b' || prefix == 'o' || prefix == 'x';
    base = prefix == 'b' ? 2 : prefix == 'x' ? 16 : 8;
    s.remove_prefix(named ? 2 : 1);
  }
  bool sawUnderscore = false;
  bool overflowed = false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c == '_') {
      sawUnderscore = true;
      continue;
    }
    const unsigned digit = digitValue(c);
    if (digit >= base) return {0, MagnitudeStatus::Syntax};
    // After an overflow the loop goes on only to look for bad characters. The value has wrapped by
    // then, and the Range status tells the caller not to use it.
    if (overflowed) continue;
    overflowed = __builtin_mul_overflow(value, std::uint64_t{base}, &value) ||
                 __builtin_add_overflow(value, std::uint64_t{digit}, &value);
  }
  // The check needs the text with its prefix, which has already been cut from s.
  if (sawUnderscore && !underscoresWellPlaced(whole)) return {0, MagnitudeStatus::Syntax};
  return {value, overflowed ? MagnitudeStatus::Range : MagnitudeStatus::Ok};
}

// Characters outside ASCII that are shown escaped: controls, format
// characters, separators other than the plain space, private use and
// noncharacters. Unassigned code points are shown as they are.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [r](const Range& range) { return r >= range.first && r <= range.last; });
}

void appendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  // The longest text in use is that of U+10FFFF, "\U0010ffff": ten characters and the terminator.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*lx", prefix, digits, value);
  out += buffer;
}

void appendEscapedRune(std::string& out, std::string_view bytes, char32_t r) {
  // Tested before isPrintable, which would pass both unescaped and leave the end of the quoted
  // text ambiguous.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (const char letter = ascii::shortEscapeLetter(r)) {
    out += '\\';
    out += letter;
    return;
  }
  if (isPrintable(r)) {
    out += bytes;
  } else if (r < 0x80) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

std::string syntaxError(const std::string& argument) {
  return "bad flag syntax: " + argument;
}

// The message carries no line end; buildConfig adds it and the usage listing.
CommandLineExit failWith(std::string message) {
  return {2, std::move(message)};
}

}  // namespace

std::variant<CommandLine, CommandLineExit> parseCommandLine(std::span<const std::string> args) {
  CommandLine parsed;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& argument = args[next];
    // The first argument that is not an option ends the parsing, as does a lone hyphen. It and
    // whatever follows are ignored without a message.
    if (argument.size() < 2 || argument[0] != '-') break;
    const bool doubleHyphen = argument[1] == '-';
    ++next;
    if (argument == "--") break;
    std::string_view name = std::string_view(argument).substr(doubleHyphen ? 2 : 1);
    // The name has at least one character here, because a lone hyphen and "--" have already left
    // the loop.
    if (name.front() == '-' || name.front() == '=') return failWith(syntaxError(argument));

    std::optional<std::string> value;
    ArgumentSpan valueAt{next - 1, 0};
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      // In "--node-secret=abc" the equals sign is at 11 within the name, so the offset is 2 + 11 +
      // 1 = 14, where abc begins.
      valueAt.offset = (doubleHyphen ? 2 : 1) + equals + 1;
      name = name.substr(0, equals);
    }
    const Setting* option = findSetting(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return CommandLineExit{0, ""};
      return failWith("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (next == args.size()) return failWith("flag needs an argument: -" + std::string(name));
      // The next argument is taken as the value even if it starts with a hyphen: "-city -x" sets
      // city to "-x". With "-city=" the value is empty and no further argument is consumed.
      valueAt = {next, 0};
      value = args[next++];
    }

    // A value that a later occurrence replaces is recorded too, since its text still stands in the
    // argument strings.
    if (holdsSecret(*option)) parsed.secretValues.push_back(valueAt);
    if (option->kind == OptionKind::Text) {
      parsed.text[std::string(name)] = *value;
      continue;
    }
    const Result<std::int64_t> number = parseOptionInteger(*value);
    if (!number) {
      return failWith("invalid value " + quoteText(*value) + " for flag -" + std::string(name) +
                      ": " + number.error());
    }
    parsed.integers[std::string(name)] = *number;
  }
  return parsed;
}

std::string usageListing(std::string_view program) {
  // The table is constant and its order also serves the file keys, so a copy is sorted.
  std::vector<Setting> sorted(settings().begin(), settings().end());
  std::sort(sorted.begin(), sorted.end(),
            [](const Setting& a, const Setting& b) { return a.option < b.option; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Setting& option : sorted) {
    out += "  -" + std::string(option.option) +
           (option.kind == OptionKind::Text ? " string" : " int") + "\n    \t";
    out += option.help;
    if (!option.shownDefault.empty()) out += " (default " + quoteText(option.shownDefault) + ")";
    out += "\n";
  }
  return out;
}

Result<std::int64_t> parseOptionInteger(std::string_view text) {
  const bool negative = ascii::takeSign(text);
  const Magnitude magnitude = parseMagnitude(text);
  if (magnitude.status == MagnitudeStatus::Syntax) return failure("parse error");
  const std::optional<std::int64_t> value = ascii::withSign(magnitude.value, negative);
  // A magnitude can be too big for 64 bits, or fit them unsigned but not signed, as
  // 9223372036854775808 does without a minus sign.
  if (magnitude.status == MagnitudeStatus::Range || !value) return failure("value out of range");
  return *value;
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Sequence rune = decodeUtf8(text.substr(at));
    if (rune.length == 0) {
      // A byte that does not decode is shown alone and decoding resumes at the next one. The cast
      // keeps 0xFF as \xff where char is signed; otherwise sign extension would add more digits.
      appendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    appendEscapedRune(out, text.substr(at, rune.length), rune.code);
    at += rune.length;
  }
  return out + "\"";
}

}  // namespace quellmor
