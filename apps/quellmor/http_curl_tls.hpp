#pragma once

// What the TLS library under libcurl leaves undone, made up for per library
// so that the agent's TLS behaviour does not depend on which one it is.

#include <curl/curl.h>

#include <cstddef>
#include <string_view>

namespace quellmor {

class TlsSupplement {
public:
  // Sets up `easy` for an exchange with `host`, the URL's host as written
  // (an IPv6 literal in brackets). Kept by the caller until the exchange is
  // over: the TLS library's callbacks read it.
  CURLcode apply(CURL* easy, std::string_view host);

  // The peer's address when the URL names it by address, else empty.
  const unsigned char* address() const { return address_; }
  std::size_t addressSize() const { return addressSize_; }

private:
  unsigned char address_[16] = {};
  std::size_t addressSize_ = 0;
};

}  // namespace quellmor
