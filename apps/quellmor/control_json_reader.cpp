/*
 * Checks JSON text and turns it into a flat node list, then reads typed values out of that list.
 * The parser walks the text once, appending a node where a value or key starts and filling in its
 * end and successor when it is complete; strings and numbers stay as raw text. The decoder later
 * resolves them through unquote and wholeNumber, so escapes and integer ranges are dealt with only
 * for values that are read. Syntax errors stop the parse at once, whereas type errors are
 * remembered and decoding goes on.
 */
#include "quellmor/control_json_reader.hpp"

#include <string>

#include "quellmor/control_json_utf8.hpp"

namespace quellmor::json {

namespace {

// Only the four characters JSON allows; a form feed or vertical tab between values is a syntax
// error.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as an error text shows it: printable ASCII quoted, anything else in
// hex, so that a message never carries raw control or non-UTF-8 bytes.
std::string describeByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

// The syntax pass. Containers that are still open live on `open_` (indexes
// into `nodes_`) rather than on the call stack.
class Parser {
public:
  Parser(std::string_view text, Extent extent) : text_(text), extent_(extent) {}

  Result<Document> run() {
    skipSpace();
    if (!parseValue()) return failure(error_);
    // With FirstValue the bytes after the value are left unread, so trailing garbage goes
    // unreported.
    if (extent_ == Extent::WholeText) {
      skipSpace();
      if (pos_ < text_.size()) return failure(invalid("after top-level value"));
    }
    // The document keeps a view of the caller's text, which must outlive it.
    return Document{text_, std::move(nodes_)};
  }

private:
  // One value and, for a container, everything inside it.
  bool parseValue() {
    for (;;) {
      if (!startValue()) return false;
      // A value just ended (a scalar or an empty container): close every
      // container whose last member it was, until one expects more.
      for (;;) {
        // No container is open, so the value that just ended was the top-level one.
        if (open_.empty()) return true;
        skipSpace();
        const std::size_t container = open_.back();
        const bool inObject = nodes_[container].kind == Kind::Object;
        if (atEnd()) return unexpectedEnd();
        const char c = text_[pos_];
        if (c == ',') {
          ++pos_;
          skipSpace();
          // A comma commits to another member: in {"a":1,} the key check fails on the brace, and
          // in [1,] the next startValue fails on the bracket.
          if (inObject && !parseKey()) return false;
          break;
        }
        if (c == (inObject ? '}' : ']')) {
          ++pos_;
          close(container);
          // The closed container is itself a value that just ended, so its parent is examined
          // next. In [[1]] the two brackets are handled by two turns of this loop.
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
        const std::size_t node = addNode(object ? Kind::Object : Kind::Array);
        open_.push_back(node);
        // Checked after the push, so 10000 open containers are accepted and the next one fails.
        // pos_ has not moved yet, so the error points at the opening bracket.
        if (open_.size() > kMaxNesting) return fail(invalid("exceeded max depth"));
        ++pos_;
        skipSpace();
        // The closing bracket is accepted here only for an empty container; after a comma it is
        // not looked for.
        if (!atEnd() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          close(node);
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

  bool parseScalar() {
    const char c = text_[pos_];
    if (c == '"') return parseString();
    if (c == '-' || isDigit(c)) return parseNumber();
    if (c == 't') return parseLiteral("true", Kind::True);
    if (c == 'f') return parseLiteral("false", Kind::False);
    if (c == 'n') return parseLiteral("null", Kind::Null);
    return fail(invalid("looking for beginning of value"));
  }

  bool parseString() {
    // Keys come through here too and get String nodes of their own, which is what lets the decoder
    // find a value at the index after its key.
    const std::size_t node = addNode(Kind::String);
    ++pos_;
    for (;;) {
      if (atEnd()) return unexpectedEnd();
      const char c = text_[pos_];
      if (c == '"') break;
      // Bytes from 0x80 up pass unchecked; unquote replaces those that are not valid UTF-8.
      if (static_cast<unsigned char>(c) < 0x20) return fail(invalid("in string literal"));
      if (c == '\\' && !parseEscape()) return false;
      // parseEscape has already moved past the whole escape, so only an ordinary byte is stepped
      // over here.
      if (c != '\\') ++pos_;
    }
    ++pos_;
    finish(node);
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
    // Only the four digits are checked. Whether surrogates pair up is settled in
    // appendUnicodeEscape.
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (atEnd()) return unexpectedEnd();
      if (hexValue(text_[pos_]) < 0) return fail(invalid("in \\u hexadecimal character escape"));
    }
    return true;
  }

  bool parseNumber() {
    const std::size_t node = addNode(Kind::Number);
    if (text_[pos_] == '-') ++pos_;
    if (atEnd()) return unexpectedEnd();
    // A leading zero ends the integer part, so in [01] the number is 0 and the 1 is then rejected
    // as an invalid character after an array element.
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(text_[pos_])) {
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
    finish(node);
    return true;
  }

  bool requireDigit(const char* context) {
    if (atEnd()) return unexpectedEnd();
    if (!isDigit(text_[pos_])) return fail(invalid(context));
    skipDigits();
    return true;
  }

  void skipDigits() {
    while (!atEnd() && isDigit(text_[pos_])) ++pos_;
  }

  // Stops at the first byte that differs: trux fails at the x, with 'e' named as expected. In
  // truex the literal is complete and the caller meets the x.
  bool parseLiteral(std::string_view word, Kind kind) {
    const std::size_t node = addNode(kind);
    for (const char expected : word) {
      if (atEnd()) return unexpectedEnd();
      if (text_[pos_] != expected) {
        return fail(invalid("in literal " + std::string(word) + " (expecting '" + expected + "')"));
      }
      ++pos_;
    }
    finish(node);
    return true;
  }

  std::size_t addNode(Kind kind) {
    // The end and successor are placeholders until finish. Callers keep the index, not a
    // reference, because later push_backs may move the nodes.
    nodes_.push_back(Node{kind, pos_, pos_, 0});
    return nodes_.size() - 1;
  }

  // Must run after all nested nodes have been added, since the list's size then is the index just
  // past the subtree. For {"a":[1]} the nodes are object 0, key 1, array 2 and number 3; closing
  // the array and then the object sets next to 4 in both.
  void finish(std::size_t node) {
    nodes_[node].end = pos_;
    nodes_[node].next = nodes_.size();
  }

  void close(std::size_t container) {
    finish(container);
    open_.pop_back();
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

  // Each false result of the parse methods starts here, so error_ is set by the time run reports
  // it.
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::string_view text_;
  Extent extent_;
  std::size_t pos_ = 0;
  std::vector<Node> nodes_;
  std::vector<std::size_t> open_;
  std::string error_;
};

int readHex4(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexValue(text[i]);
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

Result<Document> parse(std::string_view text, Extent extent) {
  return Parser(text, extent).run();
}

std::string unquote(std::string_view quoted) {
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  // A first guess, not a bound: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    // Looking one byte ahead stays in range because the parser refuses a string that ends inside
    // an escape.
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
      // Skips a single byte and tries again at the next, so two stray 0xFF bytes give two
      // replacement characters.
      if (sequence.length == 0) {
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

// Walks the field by byte and the key by code point, since equal names can differ in length: a key
// spelled with the three-byte KELVIN SIGN still matches a field with a plain k. Comparing sizes up
// front would lose such matches.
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
  // Refuses a key that merely starts with the field's name, such as tokens for token.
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

// A JSON number as a whole signed 64-bit value; no fraction, no exponent.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative side, which holds one value more.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = INT64_MIN;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. At -922337203685477580 a further
    // 8 is accepted and gives exactly the minimum; for a 9 the limit becomes -922337203685477579,
    // and the number is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // 9223372036854775808 without a sign gets this far, but the minimum has no positive counterpart,
  // so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

void Decoder::readString(std::size_t node, std::string_view field, std::string& out) {
  // Null keeps the caller's value, so a default set beforehand survives.
  if (kind(node) == Kind::Null) return;
  if (kind(node) != Kind::String) return typeError(node, field, "string");
  out = unquote(doc_.raw(node));
}

void Decoder::readBool(std::size_t node, std::string_view field, bool& out) {
  if (kind(node) == Kind::Null) return;
  if (kind(node) != Kind::True && kind(node) != Kind::False) return typeError(node, field, "bool");
  out = kind(node) == Kind::True;
}

void Decoder::readInt64(std::size_t node, std::string_view field, std::int64_t& out) {
  if (kind(node) == Kind::Null) return;
  // A fraction, an out-of-range number and a value of another kind all end up empty here and share
  // the one type error.
  const auto value = kind(node) == Kind::Number ? wholeNumber(doc_.raw(node)) : std::nullopt;
  if (!value) return typeError(node, field, "int64");
  out = *value;
}

void Decoder::typeError(std::size_t node, std::string_view field, std::string_view type) {
  // Later errors are dropped. The first reads, for example, "json: cannot unmarshal string into
  // field enabled of type bool".
  if (firstError_) return;
  // Only the kind of the offending value is named, never its text: it may be
  // a secret given in the wrong form.
  std::string text = "json: cannot unmarshal ";
  text += kindName(kind(node));
  if (kind(node) == Kind::Number && type == "int64") text += " (not a whole number within 64 bits)";
  text += field.empty() ? " into value" : " into field " + std::string(field);
  text += " of type " + std::string(type);
  firstError_ = std::move(text);
}

// Success means that no type error was recorded, not that the fields were set: null leaves them as
// they were.
Status Decoder::status() const {
  if (firstError_) return failure(*firstError_);
  return success();
}

}  // namespace quellmor::json
