/*
 * Checks JSON text in one strict pass, then reads values out of it with scanners that rely on that
 * pass. Parser stops at the first error and names its offset; once it succeeds, valueAt cuts out
 * the value's kind and raw text. The scanners lean on closed strings and balanced brackets, so
 * they must not be given unchecked text. Escapes and malformed UTF-8 stay in the raw text until a
 * string is unquoted. Decoder turns values into typed fields and keeps the first mismatch for
 * status().
 */
#include "quellmor/json_reader.hpp"

#include <string>

#include "quellmor/text_ascii.hpp"
#include "quellmor/text_utf8.hpp"

namespace quellmor::json {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A byte as an error text shows it: printable ASCII quoted, anything else in
// hex, so that a message never carries raw control or non-UTF-8 bytes.
std::string describeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

// The syntax pass. Containers that are still open live on `open_` (the
// closing bracket each one waits for) rather than on the call stack.
class Parser {
public:
  Parser(std::string_view text, Extent extent) : text_(text), extent_(extent) {}

  Result<Value> run() {
    skipSpace();
    const std::size_t begin = pos_;
    if (!parseValue()) return failure(error_);
    // The cut at pos_ matters for a scalar with more text behind it: in 01 the syntax pass stops
    // after the 0, and without the cut valueEnd would take both digits.
    const Value value = walk::valueAt(text_.substr(0, pos_), begin);
    if (extent_ == Extent::WholeText) {
      skipSpace();
      if (pos_ < text_.size()) return failure(invalid("after top-level value"));
    }
    return value;
  }

private:
  // One value and, for a container, everything inside it.
  bool parseValue() {
    // Traced on [1,{}]: startValue opens the array and reads 1, the inner loop takes the comma and
    // breaks out for the next value, startValue consumes {} whole, then ] pops the last open
    // bracket and the empty stack ends the parse.
    for (;;) {
      if (!startValue()) return false;
      // A value just ended (a scalar or an empty container): close every
      // container whose last member it was, until one expects more.
      for (;;) {
        if (open_.empty()) return true;
        skipSpace();
        const bool inObject = open_.back() == '}';
        if (atEnd()) return unexpectedEnd();
        const char c = text_[pos_];
        if (c == ',') {
          // A closing bracket is not accepted after a comma, so [1,] fails in startValue and
          // {"a":1,} in parseKey.
          ++pos_;
          skipSpace();
          if (inObject && !parseKey()) return false;
          break;
        }
        if (c == open_.back()) {
          ++pos_;
          open_.pop_back();
          continue;
        }
        return fail(invalid(inObject ? "after object key:value pair" : "after array element"));
      }
    }
  }

  // Reads the start of a value at pos_. Returns with a complete scalar or an
  // empty container consumed, or a container opened and its first member's
  // value about to start (in which case it loops itself until a value ends).
  bool startValue() {
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        open_.push_back(object ? '}' : ']');
        // The new bracket is already on the stack, so kMaxNesting levels pass and one more fails,
        // with pos_ still on that bracket for the message.
        if (open_.size() > kMaxNesting) return fail(invalid("exceeded max depth"));
        ++pos_;
        skipSpace();
        if (!atEnd() && text_[pos_] == open_.back()) {
          ++pos_;
          open_.pop_back();
          return true;
        }
        if (object && !parseKey()) return false;
        continue;
      }
      return parseScalar();
    }
  }

  // A key, its colon and the white space before the value.
  bool parseKey() {
    if (atEnd()) return unexpectedEnd();
    if (text_[pos_] != '"') return fail(invalid("looking for beginning of object key string"));
    if (!parseString()) return false;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (text_[pos_] != ':') return fail(invalid("after object key"));
    ++pos_;
    skipSpace();
    return true;
  }

  // Picks the form by the first byte, which startValue has made sure exists. What follows the
  // scalar is not judged here: in truex the x is left to the caller.
  bool parseScalar() {
    const char c = text_[pos_];
    if (c == '"') return parseString();
    if (c == '-' || ascii::isDigit(c)) return parseNumber();
    if (c == 't') return parseLiteral("true");
    if (c == 'f') return parseLiteral("false");
    if (c == 'n') return parseLiteral("null");
    return fail(invalid("looking for beginning of value"));
  }

  bool parseString() {
    ++pos_;
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      const char c = text_[pos_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return fail(invalid("in string literal"));
      if (c == '\\' && !parseEscape()) return false;
      // parseEscape has already moved past the whole escape, so another step here would skip the
      // byte after it, perhaps the closing quotation mark.
      if (c != '\\') ++pos_;
    }
    ++pos_;
    return true;
  }

  bool parseEscape() {
    ++pos_;
    if (atEnd()) return unexpectedEnd();
    const char c = text_[pos_];
    if (c != 'u') {
      if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
        return fail(invalid("in string escape code"));
      }
      ++pos_;
      return true;
    }
    ++pos_;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      if (ascii::hexValue(text_[pos_]) < 0)
        return fail(invalid("in \\u hexadecimal character escape"));
    }
    return true;
  }

  bool parseNumber() {
    if (text_[pos_] == '-') ++pos_;
    if (atEnd()) return unexpectedEnd();
    // A leading zero ends the integer part: 01 is read as 0, and inside an array the 1 is then
    // refused as a byte after the element.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (ascii::isDigit(text_[pos_])) {
      skipDigits();
    } else {
      return fail(invalid("in numeric literal"));
    }
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (!requireDigit("after decimal point in numeric literal")) return false;
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!requireDigit("in exponent of numeric literal")) return false;
    }
    return true;
  }

  bool requireDigit(const char* context) {
    if (atEnd()) return unexpectedEnd();
    if (!ascii::isDigit(text_[pos_])) return fail(invalid(context));
    skipDigits();
    return true;
  }

  void skipDigits() {
    while (!atEnd() && ascii::isDigit(text_[pos_])) ++pos_;
  }

  // Compares byte by byte so that the error points at the first wrong one: nulx fails on the x,
  // expecting 'l', while nul is an unexpected end.
  bool parseLiteral(std::string_view word) {
    for (const char expected : word) {
      if (atEnd()) return unexpectedEnd();
      if (text_[pos_] != expected) {
        return fail(invalid("in literal " + std::string(word) + " (expecting '" + expected + "')"));
      }
      ++pos_;
    }
    return true;
  }

  void skipSpace() {
    while (!atEnd() && isSpace(text_[pos_])) ++pos_;
  }

  bool atEnd() const { return pos_ >= text_.size(); }

  // Reads the byte at pos_, so callers must have ruled out the end of the text first.
  std::string invalid(const std::string& context) const {
    return "json: invalid character " + describeByte(text_[pos_]) + " " + context + " at offset " +
           std::to_string(pos_);
  }

  bool unexpectedEnd() {
    return fail("json: unexpected end of JSON input at offset " + std::to_string(pos_));
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::string_view text_;
  Extent extent_;
  std::size_t pos_ = 0;
  // Holds '}' or ']' for each open container, innermost last, so its size is the nesting depth and
  // its last byte tells an object from an array.
  std::string open_;
  std::string error_;
};

int readHex4(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = ascii::hexValue(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int code) {
  return code >= 0xD800 && code <= 0xDBFF;
}
bool isLowSurrogate(int code) {
  return code >= 0xDC00 && code <= 0xDFFF;
}

// Resolves the \u escape at `pos`; a surrogate pair takes both escapes, any
// other surrogate stands for U+FFFD. Returns the number of bytes consumed.
std::size_t appendUnicodeEscape(std::string& out, std::string_view text, std::size_t pos) {
  const int code = readHex4(text, pos);
  if (isHighSurrogate(code)) {
    const int low = readHex4(text, pos + 6);
    if (isLowSurrogate(low)) {
      appendUtf8(out, 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
      return 12;
    }
  }
  appendUtf8(out, isHighSurrogate(code) || isLowSurrogate(code) ? kReplacementCharacter
                                                                : static_cast<char32_t>(code));
  return 6;
}

char simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;  // the quotation mark, reverse solidus and solidus
  }
}

// ASCII lower case; the two non-ASCII letters that fold onto ASCII letters
// under simple case folding (LONG S and KELVIN SIGN) fold onto theirs.
char32_t foldCase(char32_t code) {
  if (code >= 'A' && code <= 'Z') return code + ('a' - 'A');
  if (code == 0x017F) return 's';
  if (code == 0x212A) return 'k';
  return code;
}

}  // namespace

Result<Value> parse(std::string_view text, Extent extent) {
  return Parser(text, extent).run();
}

namespace walk {

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

namespace {

std::size_t stringEnd(std::string_view text, std::size_t pos) {
  for (++pos; text[pos] != '"'; ++pos) {
    if (text[pos] == '\\') ++pos;
  }
  return pos + 1;
}

// Counts brackets only: strings are skipped whole, so brackets inside them do
// not count, and checked text is balanced.
std::size_t containerEnd(std::string_view text, std::size_t pos) {
  std::size_t depth = 0;
  do {
    const char c = text[pos];
    if (c == '"') {
      pos = stringEnd(text, pos);
      // Jumps to the loop's test, which holds here because the string lies inside a container
      // already counted.
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++pos;
  } while (depth > 0);
  return pos;
}

// Covers the bytes of numbers and of true, false and null. It checks no syntax; it only has to
// exclude the commas, brackets and white space that end a scalar.
bool continuesScalar(char c) {
  return ascii::isDigit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

}  // namespace

std::size_t valueEnd(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  if (c == '"') return stringEnd(text, pos);
  if (c == '{' || c == '[') return containerEnd(text, pos);
  while (pos < text.size() && continuesScalar(text[pos])) ++pos;
  return pos;
}

Value valueAt(std::string_view text, std::size_t pos) {
  const std::string_view raw = text.substr(pos, valueEnd(text, pos) - pos);
  // In checked text the first character tells the kind; anything else is a
  // number.
  static constexpr std::string_view kFirsts = "\"{[tfn";
  // The order must follow kFirsts, since the position found there is the index here: [ is at 2 and
  // gives Kind::Array.
  static constexpr Kind kKinds[] = {Kind::String, Kind::Object, Kind::Array,
                                    Kind::True,   Kind::False,  Kind::Null};
  const auto at = kFirsts.find(raw[0]);
  return {at == std::string_view::npos ? Kind::Number : kKinds[at], raw};
}

}  // namespace walk

std::string unquote(std::string_view quoted) {
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    if (c == '\\' && body[pos + 1] == 'u') {
      pos += appendUnicodeEscape(out, body, pos);
    } else if (c == '\\') {
      out += simpleEscape(body[pos + 1]);
      pos += 2;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++pos;
    } else {
      const Utf8Sequence sequence = decodeUtf8(body.substr(pos));
      if (sequence.length == 0) {
        // One bad byte gives one replacement character, and decoding resumes at the very next
        // byte, so good text behind it is kept.
        appendUtf8(out, kReplacementCharacter);
        ++pos;
      } else {
        out.append(body.substr(pos, sequence.length));
        pos += sequence.length;
      }
    }
  }
  return out;
}

// Returns the body in place when it needs no change, and otherwise decodes into `storage`. The
// result may point into either, so both must outlive it unchanged.
std::string_view unquoteView(std::string_view quoted, std::string& storage) {
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  for (std::size_t pos = 0; pos < body.size();) {
    const auto byte = static_cast<unsigned char>(body[pos]);
    if (byte == '\\') return storage = unquote(quoted);
    if (byte < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t length = decodeUtf8(body.substr(pos)).length;
    if (length == 0) return storage = unquote(quoted);
    pos += length;
  }
  return body;
}

// Without an exact match, compares code points rather than lengths: a key spelling token with a
// KELVIN SIGN has 7 bytes and still matches the 5 of the field. Each byte of `field` counts as one
// code point, so folding is for ASCII names.
bool keyMatches(std::string_view key, std::string_view field) {
  if (key == field) return true;
  std::size_t pos = 0;
  for (const char expected : field) {
    if (pos >= key.size()) return false;
    const Utf8Sequence sequence = decodeUtf8(key.substr(pos));
    if (sequence.length == 0) return false;
    if (foldCase(sequence.code) != foldCase(static_cast<unsigned char>(expected))) return false;
    pos += sequence.length;
  }
  return pos == key.size();
}

namespace {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::False:
    case Kind::True:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

}  // namespace

// A null leaves `out` as it was, so a default set beforehand stands; readBool and readInt64 do the
// same.
void Decoder::readString(Value value, std::string_view field, std::string& out) {
  if (value.kind == Kind::Null) return;
  if (value.kind != Kind::String) return typeError(value, field, "string");
  out = unquote(value.raw);
}

void Decoder::checkString(Value value, std::string_view field) {
  if (value.kind != Kind::Null && value.kind != Kind::String) typeError(value, field, "string");
}

void Decoder::readBool(Value value, std::string_view field, bool& out) {
  if (value.kind == Kind::Null) return;
  if (value.kind != Kind::True && value.kind != Kind::False) return typeError(value, field, "bool");
  out = value.kind == Kind::True;
}

void Decoder::readInt64(Value value, std::string_view field, std::int64_t& out) {
  if (value.kind == Kind::Null) return;
  const auto number =
      value.kind == Kind::Number ? ascii::parseDecimalInteger(value.raw) : std::nullopt;
  if (!number) return typeError(value, field, "int64");
  out = *number;
}

void Decoder::typeError(Value value, std::string_view field, std::string_view type) {
  // Later mismatches are dropped, so a caller may go on reading after one and status() still names
  // the first.
  if (firstError_) return;
  // Only the kind of the offending value is named, never its text: it may be
  // a secret given in the wrong form.
  std::string text = "json: cannot unmarshal ";
  text += kindName(value.kind);
  if (value.kind == Kind::Number && type == "int64") {
    text += " (not a whole number within 64 bits)";
  }
  text += field.empty() ? " into value" : " into field " + std::string(field);
  text += " of type " + std::string(type);
  firstError_ = std::move(text);
}

Status Decoder::status() const {
  if (firstError_) return failure(*firstError_);
  return success();
}

}  // namespace quellmor::json
