#pragma once

// ASCII-only character rules. The protocol's names (schemes, header names,
// option names, hex escapes) are ASCII, and the C library's <cctype> would
// follow the process locale instead.

#include <algorithm>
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

}  // namespace quellmor::ascii
