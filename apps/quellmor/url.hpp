#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quellmor/result.hpp"

namespace quellmor {

// A parsed absolute or relative URL, the parts kept as written (escaped form).
struct Url {
  std::string scheme;    // lower-cased; empty for a relative reference
  std::string userinfo;  // without the "@"
  bool hasAuthority = false;
  std::string host;  // host as written, an IPv6 literal with its brackets
  std::string port;  // digits after the host's last ":", may be empty
  std::string path;  // escaped path, as written
  bool hasQuery = false;
  std::string query;     // without the "?"
  std::string fragment;  // without the "#"

  // The port to connect to: the one the URL gives, else the scheme's (443 for
  // "https", 80 for any other). Fails for a port beyond 65535.
  Result<std::uint16_t> portNumber() const;
  // host, plus ":" and the port when the URL gives one ("[::1]:8080").
  std::string hostPort() const;
  // The path (at least "/") and, if any, "?" and the query: what goes on the
  // request line.
  std::string requestTarget() const;
  // The URL written out again, the password of any user information replaced
  // by "***", so that it is safe to put in a log line.
  std::string redacted() const;
  std::string toString() const;
};

// Parses a URL; fails with a reason for input that is not a valid URL
// (control characters, a malformed percent escape, a bad host or port).
Result<Url> parseUrl(std::string_view text);

// The URL text as written, with any password masked ("user:***@"), for a log
// line or an error text. Works on text that does not parse as a URL too.
std::string redactedUrlText(std::string_view text);

// Quotes a text the way failure texts show URLs and other outside input: in
// double quotes, with quotes, backslashes and control bytes escaped, byte by
// byte; every other byte, UTF-8 or not, stays as it is. (The option parser's
// quoteText works rune by rune instead: it escapes unprintable characters and
// broken UTF-8, as the flag messages operators script against have it.)
std::string quotedBytes(std::string_view text);

// Decodes the percent escapes of a URL part; a malformed escape is kept as
// written.
std::string percentDecode(std::string_view text);

// The host as it goes on the wire: internationalized labels in their
// ASCII-compatible ("xn--") form, escapes decoded; ASCII hosts and IPv6
// literals unchanged.
Result<std::string> asciiHostName(std::string_view host);

// Resolves a reference (for example a redirect's Location) against a base URL.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace quellmor
