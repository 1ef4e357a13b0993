#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quellmor {

// The failure half of a Result: the text that ends up in a log line's
// "error" member.
struct Error {
  std::string text;
};

// A value or the text of why there is none. Failures travel as values, never
// as exceptions, and this type builds with every compiler the agent meets
// (clang 14 has no std::expected).
template <class T>
class Result {
public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(state_).text; }

private:
  std::variant<T, Error> state_;
};

// For operations that produce nothing but can fail.
struct Unit {};
using Status = Result<Unit>;
inline Status success() {
  return Unit{};
}

inline Error failure(std::string text) {
  return Error{std::move(text)};
}

}  // namespace quellmor
