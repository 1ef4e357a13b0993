#pragma once

// The JSON reader: a syntax pass that turns the text into a flat list of nodes,
// then typed decoding of records from that list. The syntax pass keeps its own
// stack, so nesting as deep as the reader allows never touches the thread
// stack, and nothing is decoded before the whole value is known to be valid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/result.hpp"

namespace quellmor::json {

inline constexpr std::size_t kMaxNesting = 10000;

enum class Kind : std::uint8_t { Null, False, True, Number, String, Object, Array };

// One value of the document. An object's children are its keys (String
// nodes), each followed by its value's nodes; an array's children are its
// elements. `next` is the index of the first node after this value's subtree.
struct Node {
  Kind kind;
  std::size_t begin;  // offset of the value's first byte
  std::size_t end;    // offset one past its last byte
  std::size_t next;
};

struct Document {
  std::string_view text;
  std::vector<Node> nodes;  // nodes[0] is the top-level value

  std::string_view raw(std::size_t node) const {
    return text.substr(nodes[node].begin, nodes[node].end - nodes[node].begin);
  }
};

enum class Extent {
  // The text is exactly one value, optionally surrounded by white space.
  WholeText,
  // Leading white space, then one value; the text after it is never looked at.
  FirstValue,
};

Result<Document> parse(std::string_view text, Extent extent);

// The text of a String node's raw form (quotes included, already checked by
// `parse`): escapes resolved, invalid UTF-8 and unpaired surrogates replaced
// by U+FFFD.
std::string unquote(std::string_view quoted);

// Whether a decoded object key names `field` (an ASCII name): first exactly,
// then under Unicode simple case folding.
bool keyMatches(std::string_view key, std::string_view field);

// Typed decoding with the reader's tolerance: a value of the wrong kind is
// remembered as the first type error and decoding carries on, so that the
// caller sees every field that could be set and the first reason it cannot
// trust them.
class Decoder {
public:
  explicit Decoder(const Document& document) : doc_(document) {}

  const Document& document() const { return doc_; }
  Kind kind(std::size_t node) const { return doc_.nodes[node].kind; }

  // Calls visit(index, valueNode) for each member of `object` whose key names
  // one of `fields` (index into `fields`), in document order.
  template <class Visit, std::size_t N>
  void forEachField(std::size_t object, const std::string_view (&fields)[N], Visit&& visit) const {
    forEachMember(object, [&](std::string_view key, std::size_t value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key == fields[i]) return visit(i, value);
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (keyMatches(key, fields[i])) return visit(i, value);
      }
    });
  }

  template <class Visit>
  void forEachMember(std::size_t object, Visit&& visit) const {
    std::size_t key = object + 1;
    while (key < doc_.nodes[object].next) {
      const std::size_t value = key + 1;
      visit(unquote(doc_.raw(key)), value);
      key = doc_.nodes[value].next;
    }
  }

  template <class Visit>
  void forEachElement(std::size_t array, Visit&& visit) const {
    for (std::size_t element = array + 1; element < doc_.nodes[array].next;
         element = doc_.nodes[element].next) {
      visit(element);
    }
  }

  // Leave `out` untouched for null; record a type error for any other kind.
  void readString(std::size_t node, std::string_view field, std::string& out);
  void readBool(std::size_t node, std::string_view field, bool& out);
  void readInt64(std::size_t node, std::string_view field, std::int64_t& out);

  // Records "cannot unmarshal <kind of node> into <target> of type <type>".
  void typeError(std::size_t node, std::string_view field, std::string_view type);

  // The first type error, as the text the caller reports.
  Status status() const;

private:
  const Document& doc_;
  std::optional<std::string> firstError_;
};

}  // namespace quellmor::json
