#pragma once

// Checks shared by the JSON fuzz targets. The UTF-8 rules here are written
// independently of the agent's own (from the table of well-formed byte
// sequences), so that a fault in the shared helper cannot hide itself.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if none.
inline std::size_t wellFormedLength(std::string_view text) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto inRange = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < text.size() && at(i) >= lo && at(i) <= hi;
  };
  if (text.empty()) return 0;
  const unsigned b0 = at(0);
  if (b0 <= 0x7F) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return inRange(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return inRange(1, 0xA0, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    return inRange(1, 0x80, 0xBF) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 == 0xED) return inRange(1, 0x80, 0x9F) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  const bool four = (b0 == 0xF0 && inRange(1, 0x90, 0xBF)) ||
                    (b0 >= 0xF1 && b0 <= 0xF3 && inRange(1, 0x80, 0xBF)) ||
                    (b0 == 0xF4 && inRange(1, 0x80, 0x8F));
  return four && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
}

inline bool isWellFormed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text.substr(pos));
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// `text` with every byte outside a well-formed sequence replaced by U+FFFD.
inline std::string replaceIllFormed(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = wellFormedLength(text.substr(pos));
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++pos;
    } else {
      out.append(text.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace fuzz
