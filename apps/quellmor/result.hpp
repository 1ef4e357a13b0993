#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

namespace quellmor {

// The failure half of a Result: the text that ends up in a log line's
// "error" member.
struct Error {
  std::string text;
};

namespace detail {
// Reading the value of a failure is a bug in the caller, not a failure to
// report: it ends the process at once with a clear message instead of
// throwing, since no exception may cross a module.
[[noreturn]] inline void valueOfFailure() {
  std::fputs("quellmor: Result::value() called on a failure\n", stderr);
  std::abort();
}
}  // namespace detail

// A value or the text of why there is none. Failures travel as values, never
// as exceptions, and this type builds with every compiler the agent meets
// (clang 14 has no std::expected). Ignoring one is a compile error under
// -Werror: every failure is either handled or passed on.
template <class T>
class [[nodiscard]] Result {
public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *checked(std::get_if<0>(&state_)); }
  const T& value() const& { return *checked(std::get_if<0>(&state_)); }
  T&& value() && { return std::move(*checked(std::get_if<0>(&state_))); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The failure's text; empty for a success.
  const std::string& error() const {
    static const std::string none;
    const Error* failed = std::get_if<1>(&state_);
    return failed != nullptr ? failed->text : none;
  }

private:
  template <class P>
  static P* checked(P* value) {
    if (value == nullptr) detail::valueOfFailure();
    return value;
  }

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
