#include "quellmor/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmor {
namespace {

struct ParsedCase {
  const char* text;
  const char* scheme;
  const char* userinfo;
  bool hasAuthority;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
  const char* fragment;
  const char* hostPort;
  const char* target;
};

const ParsedCase kParsed[] = {
    {"http://example.com/api/node/register", "http", "", true, "example.com", "",
     "/api/node/register", "", "", "example.com", "/api/node/register"},
    {"HTTPS://Example.COM:8443/x", "https", "", true, "Example.COM", "8443", "/x", "", "",
     "Example.COM:8443", "/x"},
    {"http://h.example/", "http", "", true, "h.example", "", "/", "", "", "h.example", "/"},
    {"http://h.example//api/node/heartbeat", "http", "", true, "h.example", "",
     "//api/node/heartbeat", "", "", "h.example", "//api/node/heartbeat"},
    {"http://h.example", "http", "", true, "h.example", "", "", "", "", "h.example", "/"},
    {"http://[::1]:8080/p", "http", "", true, "[::1]", "8080", "/p", "", "", "[::1]:8080", "/p"},
    {"http://[fe80::1%25eth0]/", "http", "", true, "[fe80::1%25eth0]", "", "/", "", "",
     "[fe80::1%25eth0]", "/"},
    {"http://user:pw@h.example:81/a?b=c#frag", "http", "user:pw", true, "h.example", "81", "/a",
     "b=c", "frag", "h.example:81", "/a?b=c"},
    {"http://h.example/base?x=1/api/node/register", "http", "", true, "h.example", "", "/base",
     "x=1/api/node/register", "", "h.example", "/base?x=1/api/node/register"},
    {"http://h.example/base#x/api/node/register", "http", "", true, "h.example", "", "/base", "",
     "x/api/node/register", "h.example", "/base"},
    {"http://h.example:/p", "http", "", true, "h.example", "", "/p", "", "", "h.example", "/p"},
    {"http://h.example/a%20b", "http", "", true, "h.example", "", "/a%20b", "", "", "h.example",
     "/a%20b"},
    {"http://h.example/a b|c", "http", "", true, "h.example", "", "/a b|c", "", "", "h.example",
     "/a%20b%7Cc"},
    {"http://h.example/p?", "http", "", true, "h.example", "", "/p", "", "", "h.example", "/p?"},
    {"example.com", "", "", false, "", "", "example.com", "", "", "", "example.com"},
    {"example.com/api/node/register", "", "", false, "", "", "example.com/api/node/register", "",
     "", "", "example.com/api/node/register"},
    {"ftp://files.example/x", "ftp", "", true, "files.example", "", "/x", "", "", "files.example",
     "/x"},
    {"localhost:8080/api", "localhost", "", false, "", "", "8080/api", "", "", "", "8080/api"},
    {"//h.example/p", "", "", true, "h.example", "", "/p", "", "", "h.example", "/p"},
};

TEST(ParseUrl, SplitsTheParts) {
  for (const ParsedCase& c : kParsed) {
    SCOPED_TRACE(c.text);
    const Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userinfo, c.userinfo);
    EXPECT_EQ(url->hasAuthority, c.hasAuthority);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->hostPort(), c.hostPort);
    EXPECT_EQ(url->requestTarget(), c.target);
  }
}

struct FailedCase {
  const char* text;
  const char* error;
};

const FailedCase kFailed[] = {
    {"http://h.example/a\nb",
     R"(parse "http://h.example/a\nb": net/url: invalid control character in URL)"},
    {"http://h.example/\x7f",
     R"(parse "http://h.example/\x7f": net/url: invalid control character in URL)"},
    {"http://h.example/%zz", R"(parse "http://h.example/%zz": invalid URL escape "%zz")"},
    {"http://h.example/a%4", R"(parse "http://h.example/a%4": invalid URL escape "%4")"},
    {"http://h.example/#%g0", R"(parse "http://h.example/#%g0": invalid URL escape "%g0")"},
    {"http://a b.example/", R"(parse "http://a b.example/": invalid character " " in host name)"},
    {"http://h.example:80a/", R"(parse "http://h.example:80a/": invalid port ":80a" after host)"},
    {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
    {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
    {"http://%41.example/", R"(parse "http://%41.example/": invalid URL escape "%41")"},
    {":foo", R"(parse ":foo": missing protocol scheme)"},
    {"1.2.3.4:80/x", R"(parse "1.2.3.4:80/x": first path segment in URL cannot contain colon)"},
    {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
    {"http://u:secret@a b/", R"(parse "http://u:***@a b/": invalid character " " in host name)"},
    // A password with the characters that end the authority left unescaped:
    // the error quotes the masked text.
    {"http://node:pa/ss@h.example/api",
     R"(parse "http://node:***@h.example/api": unescaped "/", "?", "#" or "@" in user information)"},
    {"http://node:pa#ss@h.example/api",
     R"(parse "http://node:***@h.example/api": unescaped "/", "?", "#" or "@" in user information)"},
    {"http://node:pa/ss@h.example/%zz",
     R"(parse "http://node:***@h.example/%zz": invalid URL escape "%zz")"},
    {"http://node:hunter2@h:x/api",
     R"(parse "http://node:***@h:x/api": invalid port ":x" after host)"},
};

TEST(ParseUrl, RejectsMalformedInputWithTheReason) {
  for (const FailedCase& c : kFailed) {
    SCOPED_TRACE(c.text);
    const Result<Url> url = parseUrl(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), c.error);
  }
}

// Every connection to a URL takes its port from this one rule.
TEST(UrlPort, TheGivenPortOrTheSchemesDefault) {
  const struct {
    const char* text;
    int port;  // -1: refused
  } cases[] = {
      {"https://control.example", 443},
      {"HTTPS://control.example", 443},
      {"http://control.example", 80},
      {"ws://control.example", 80},
      {"https://control.example:8443", 8443},
      {"http://control.example:443", 443},
      {"https://control.example:/", 443},
      {"http://[::1]:0", 0},
      {"http://[::1]:65535", 65535},
      {"http://control.example:65536", -1},
      {"http://control.example:99999999999", -1},
  };
  for (const auto& c : cases) {
    const Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << c.text << ": " << url.error();
    const Result<std::uint16_t> port = url->portNumber();
    if (c.port < 0) {
      EXPECT_FALSE(port.ok()) << c.text;
    } else {
      ASSERT_TRUE(port.ok()) << c.text << ": " << port.error();
      EXPECT_EQ(*port, c.port) << c.text;
    }
  }
}

TEST(ParseUrl, NeverShowsAPasswordInAnError) {
  const Result<Url> url = parseUrl("http://node:hunter2@h.example/%zz");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().find("hunter2"), std::string::npos) << "password leaked";
}

// Passwords as operators write them, with the characters that end the
// authority of a URL left unescaped.
TEST(UrlText, MasksAPasswordWhetherOrNotTheTextParses) {
  const struct {
    const char* text;
    const char* masked;
  } cases[] = {
      {"http://node:hunter2@h.example/api", "http://node:***@h.example/api"},
      {"https://node:pa/ss@h.example/api", "https://node:***@h.example/api"},
      {"https://node:pa#ss@h.example/api", "https://node:***@h.example/api"},
      {"https://node:pa?ss@h.example/api", "https://node:***@h.example/api"},
      {"https://node:p@ss@h.example:8443/", "https://node:***@h.example:8443/"},
      {"https://node:1234#ss@h.example/api", "https://node:***@h.example/api"},
      {"http://node:pa ss@h.example", "http://node:***@h.example"},
      {"http://:secret@h.example", "http://:***@h.example"},
      {"http://user@h.example/", "http://user@h.example/"},
      {"http://h.example:8080/api", "http://h.example:8080/api"},
      {"http://h.example/a@b", "http://h.example/a@b"},
      {"node:hunter2@h.example", "node:hunter2@h.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(redactedUrlText(c.text), c.masked);
  }
}

TEST(UrlText, RedactedMasksWhatAFragmentKeptOfAPassword) {
  // "#" ends the authority early: the host is "node", the port "1234", and
  // the rest of the password went into the fragment.
  const Result<Url> url = parseUrl("https://node:1234#ss@h.example/api");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->redacted(), "https://node:***@h.example/api");
}

TEST(UrlText, RedactedMasksOnlyThePassword) {
  const struct {
    const char* text;
    const char* written;
    const char* redacted;
  } cases[] = {
      {"http://user:pw@h.example:81/a?b#c", "http://user:pw@h.example:81/a?b#c",
       "http://user:***@h.example:81/a?b#c"},
      {"http://user@h.example/", "http://user@h.example/", "http://user@h.example/"},
      {"https://user:@h.example/", "https://user:@h.example/", "https://user:***@h.example/"},
      {"HTTP://h.example//x", "http://h.example//x", "http://h.example//x"},
      {"http://[::1]:9/p?", "http://[::1]:9/p?", "http://[::1]:9/p?"},
      {"example.com", "example.com", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Url> url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->toString(), c.written);
    EXPECT_EQ(url->redacted(), c.redacted);
  }
}

TEST(ResolveUrl, FollowsTheReferenceResolutionRules) {
  const Result<Url> base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const struct {
    const char* reference;
    const char* resolved;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other.example:8443/x/../y", "https://other.example:8443/y"},
      {"//other.example//api", "http://other.example//api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const Result<Url> resolved = resolveUrl(*base, c.reference);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(resolved->toString(), c.resolved);
  }
}

TEST(ResolveUrl, KeepsTheBaseAuthorityForRelativeReferences) {
  const Result<Url> base = parseUrl("http://u:pw@h.example:8080");
  ASSERT_TRUE(base.ok());
  const Result<Url> resolved = resolveUrl(*base, "next");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved->toString(), "http://u:pw@h.example:8080/next");
  EXPECT_EQ(resolved->hostPort(), "h.example:8080");
}

TEST(ResolveUrl, FailsOnAnUnparsableReference) {
  const Result<Url> base = parseUrl("http://h.example/");
  ASSERT_TRUE(base.ok());
  const Result<Url> resolved = resolveUrl(*base, "/%zz");
  ASSERT_FALSE(resolved.ok());
  EXPECT_NE(resolved.error().find("invalid URL escape"), std::string::npos) << resolved.error();
}

// U+10FFFF after n ASCII letters: the encoder's counter reaches
// (0x10FFFF - 0x80) * (n + 1), past 32 bits from n = 3855 on.
std::string lettersThenLastCodePoint(std::size_t letters) {
  return std::string(letters, 'a') + "\xf4\x8f\xbf\xbf.example";
}

TEST(AsciiHostName, EncodesLongLabelsWhileTheCounterFits) {
  const auto host = asciiHostName(lettersThenLastCodePoint(3854));
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(*host, "xn--" + std::string(3854, 'a') + "-tp357616a.example");
}

TEST(AsciiHostName, FailsWhereTheCounterWouldOverflow) {
  for (const std::size_t letters : {3855u, 5000u, 70000u}) {
    SCOPED_TRACE(letters);
    const auto host = asciiHostName(lettersThenLastCodePoint(letters));
    ASSERT_FALSE(host.ok()) << host->substr(host->size() - 20);
    EXPECT_TRUE(host.error().ends_with(": label too long for its ASCII-compatible form"))
        << host.error().substr(host.error().size() - 80);
  }
}

}  // namespace
}  // namespace quellmor
