#pragma once

// The JSON reader: a syntax pass over the whole value, then typed decoding
// that walks the already checked text. Nothing is built in between, so memory
// stays proportional to the nesting depth whatever the size of the text; the
// syntax pass keeps its own stack, so nesting as deep as the reader allows
// never touches the thread stack; and nothing is decoded before the whole
// value is known to be valid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quellmor/result.hpp"

namespace quellmor::json {

inline constexpr std::size_t kMaxNesting = 10000;

enum class Kind : std::uint8_t { Null, False, True, Number, String, Object, Array };

// One value of checked text: its kind and its bytes exactly as written, from
// its first to its last character. It refers to the parsed text, which must
// outlive it.
struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;
};

enum class Extent {
  // The text is exactly one value, optionally surrounded by white space.
  WholeText,
  // Leading white space, then one value; the text after it is never looked at.
  FirstValue,
};

Result<Value> parse(std::string_view text, Extent extent);

// Calls visit(key, value) for each member of a checked object, in order, with
// the key decoded.
template <class Visit>
void forEachMember(Value object, Visit&& visit);

// Calls visit(value) for each element of a checked array, in order.
template <class Visit>
void forEachElement(Value array, Visit&& visit);

// The text of a checked string value (quotes included): escapes resolved,
// invalid UTF-8 and unpaired surrogates replaced by U+FFFD.
std::string unquote(std::string_view quoted);

// The same text without a copy where the value needs no decoding (no escape,
// valid UTF-8): then a view of `quoted` itself, else of `storage`, which
// receives the decoded text.
std::string_view unquoteView(std::string_view quoted, std::string& storage);

// Whether a decoded object key names `field` (an ASCII name): first exactly,
// then under Unicode simple case folding.
bool keyMatches(std::string_view key, std::string_view field);

// Typed decoding with the reader's tolerance: a value of the wrong kind is
// remembered as the first type error and decoding carries on, so that the
// caller sees every field that could be set and the first reason it cannot
// trust them.
class Decoder {
public:
  // Calls visit(index, value) for each member of `object` whose key names one
  // of `fields` (index into `fields`), in document order.
  template <class Visit>
  void forEachField(Value object, std::span<const std::string_view> fields, Visit&& visit) const {
    forEachMember(object, [&](std::string_view key, Value value) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key == fields[i]) return visit(i, value);
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (keyMatches(key, fields[i])) return visit(i, value);
      }
    });
  }

  // Leave `out` untouched for null; record a type error for any other kind.
  void readString(Value value, std::string_view field, std::string& out);
  // Only the kind of a string field whose text is not needed.
  void checkString(Value value, std::string_view field);
  void readBool(Value value, std::string_view field, bool& out);
  void readInt64(Value value, std::string_view field, std::int64_t& out);

  // Records "cannot unmarshal <kind of value> into <field> of type <type>";
  // an empty `field` stands for the top-level value.
  void typeError(Value value, std::string_view field, std::string_view type);

  // The first type error, as the text the caller reports.
  Status status() const;

private:
  std::optional<std::string> firstError_;
};

// Walking checked text: every value is known to be complete and well formed,
// so the walk needs no error handling.
namespace walk {

std::size_t skipSpace(std::string_view text, std::size_t pos);
// The offset one past the value that starts at `pos`.
std::size_t valueEnd(std::string_view text, std::size_t pos);
Value valueAt(std::string_view text, std::size_t pos);

}  // namespace walk

template <class Visit>
void forEachMember(Value object, Visit&& visit) {
  const std::string_view text = object.raw;
  std::size_t pos = walk::skipSpace(text, 1);
  std::string decodedKey;
  while (text[pos] == '"') {
    const std::size_t keyEnd = walk::valueEnd(text, pos);
    const std::string_view key = unquoteView(text.substr(pos, keyEnd - pos), decodedKey);
    pos = walk::skipSpace(text, walk::skipSpace(text, keyEnd) + 1);  // past the colon
    const Value value = walk::valueAt(text, pos);
    visit(key, value);
    pos = walk::skipSpace(text, pos + value.raw.size());
    if (text[pos] == ',') pos = walk::skipSpace(text, pos + 1);
  }
}

template <class Visit>
void forEachElement(Value array, Visit&& visit) {
  const std::string_view text = array.raw;
  std::size_t pos = walk::skipSpace(text, 1);
  while (text[pos] != ']') {
    const Value value = walk::valueAt(text, pos);
    visit(value);
    pos = walk::skipSpace(text, pos + value.raw.size());
    if (text[pos] == ',') pos = walk::skipSpace(text, pos + 1);
  }
}

}  // namespace quellmor::json
