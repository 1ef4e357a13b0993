#pragma once

// The JSON writer behind every body the agent sends: no whitespace, members in
// a fixed order, and strings escaped so that the output is plain ASCII-safe
// UTF-8 that an HTML-embedding reader cannot misread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace quellmor::json {

// Appends `text` as a quoted JSON string. Bytes that are not part of a valid
// UTF-8 sequence are replaced one by one with \ufffd.
void appendString(std::string& out, std::string_view text);

// Integers of every width, the 8-bit ones included, go through this one
// function, so an int8_t is written as a number and never as a character.
void appendInt(std::string& out, std::int64_t value);

// Orders keys by their bytes taken as unsigned values; a key that is a prefix
// of another comes first.
struct ByteOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using MapValue = std::variant<std::string, std::int64_t>;

// A string-keyed map: written with its members sorted by key bytes.
using StringMap = std::map<std::string, MapValue, ByteOrder>;

void appendMap(std::string& out, const StringMap& members);

}  // namespace quellmor::json
