/*
 * Builds JSON text by appending to a string the caller owns, so successive calls add up to one
 * body. The map writer sends keys and text values through the string writer and integers through
 * the number writer. Member order comes from the map's comparator; nothing is sorted while
 * writing.
 */
#include "quellmor/json_writer.hpp"

#include <charconv>
#include <cstring>

#include "quellmor/text_utf8.hpp"

namespace quellmor::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, char32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// ASCII bytes that need an escape; the HTML-significant characters are escaped
// so that a body pasted into a web page cannot open a tag or an entity.
bool appendAsciiEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\b':
      out += "\\b";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '<':
    case '>':
    case '&':
      appendUnicodeEscape(out, byte);
      return true;
    default:
      // JSON forbids raw control bytes in strings; those without a short escape above end up here.
      if (byte < 0x20) {
        appendUnicodeEscape(out, byte);
        return true;
      }
      return false;
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!appendAsciiEscape(out, byte)) out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const Utf8Sequence sequence = decodeUtf8(text.substr(pos));
    // Length zero marks an invalid sequence. Stepping one byte keeps the loop moving and lets a
    // valid character right after the bad byte survive.
    if (sequence.length == 0) {
      appendUnicodeEscape(out, kReplacementCharacter);
      ++pos;
      continue;
    }
    // The line and paragraph separators end a line in JavaScript source.
    if (sequence.code == 0x2028 || sequence.code == 0x2029) {
      appendUnicodeEscape(out, sequence.code);
    } else {
      out.append(text.substr(pos, sequence.length));
    }
    pos += sequence.length;
  }
  out += '"';
}

void appendInt(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

bool ByteOrder::operator()(std::string_view a, std::string_view b) const {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares unsigned bytes, so 0xC3 sorts after 'z' (0x7A) even where char is signed. An
  // empty view may hold a null pointer, hence the zero case.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

void appendMap(std::string& out, const StringMap& members) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      appendString(out, *text);
    } else {
      appendInt(out, std::get<std::int64_t>(value));
    }
  }
  out += '}';
}

}  // namespace quellmor::json
