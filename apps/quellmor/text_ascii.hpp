#pragma once

// ASCII-only character rules. The protocol's names (schemes, header names,
// option names, hex escapes) are ASCII, and the C library's <cctype> would
// follow the process locale instead.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quellmor::ascii {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}

// The value of a hexadecimal digit of either case, -1 for any other byte.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHex(char c) {
  return hexValue(c) >= 0;
}

constexpr char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The letter of a control character's C-style short escape ('n' for a line
// feed), or 0 for a character that has none.
constexpr char shortEscapeLetter(char32_t c) {
  constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  if (c == 0 || c > 0x7f) return 0;
  const auto at = kControls.find(static_cast<char>(c));
  return at == std::string_view::npos ? 0 : kLetters[at];
}

inline bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return toLower(x) == toLower(y);
         });
}

inline bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// Without the spaces, tabs and line ends around it, as an HTTP header value
// is read.
inline std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Removes a leading "+" or "-" from `text`; true for "-".
inline bool takeSign(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  const bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

// A magnitude with its sign as a signed 64-bit value; nothing when it does
// not fit.
inline std::optional<std::int64_t> withSign(std::uint64_t magnitude, bool negative) {
  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kNegativeLimit) return std::nullopt;
    // Two's complement negation in unsigned arithmetic, so INT64_MIN needs no
    // signed overflow on the way.
    return static_cast<std::int64_t>(std::uint64_t{0} - magnitude);
  }
  if (magnitude >= kNegativeLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// A signed 64-bit integer in plain decimal: an optional sign and digits only
// (an environment variable's number, a JSON number without fraction or
// exponent); nothing for any other text or a value that does not fit.
inline std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  const bool negative = takeSign(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  return withSign(magnitude, negative);
}

}  // namespace quellmor::ascii
