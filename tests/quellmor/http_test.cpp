/*
 * Checks the HTTP client mostly against loopback servers, comparing the requests they record,
 * often byte for byte, with text built here. A typical test starts a TestHttpServer with a
 * scripted handler, confirms listening(), posts, and then reads both the Result and the recorded
 * requests. postOnce makes a fresh client for a call, so tests about cancelling or reusing
 * connections create their own HttpClient and go through postTo. Other tests call the URL,
 * referer, redirect, host name and request helpers directly, with no server. Handlers run on
 * server threads and may hold references to test locals, so those locals are declared before the
 * server and outlive it.
 */
#include "quellmor/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http_test_exchange.hpp"
#include "http_test_gzip.hpp"
#include "http_test_server.hpp"
#include "http_test_tls.hpp"
#include "quellmor/http_transport.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::gzipped;
using testing::kTestLimit;
using testing::ok;
using testing::postOnce;
using testing::postTo;
using testing::Reply;
using testing::TestHttpServer;
using testing::TrustStore;

// Asks the libcurl in use for its version, so the exact comparisons hold whichever build is
// linked. ssl_version is null in a libcurl without TLS, and then both the text and the space
// before it are dropped.
std::string userAgentLine() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return std::string("User-Agent: quellmor/") + QUELLMOR_BUILD_IDENTITY + " libcurl/" +
         curl->version +
         (curl->ssl_version != nullptr ? std::string(" ") + curl->ssl_version : "") + "\r\n";
}

std::string firstRequestBytes(const std::string& target, const std::string& host) {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + userAgentLine() +
         "Content-Length: " + std::to_string(testing::kTestBody.size()) +
         "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n" + testing::kTestBody;
}

// The base and the endpoint are joined as plain text, and the path must go out as written. A base
// of "/" therefore gives a double slash, and "/./a/../b" keeps its dot segments, which libcurl by
// default would collapse to "/b". After "?x=1" the endpoint becomes part of the query. After
// "#frag" it becomes part of the fragment, which is not sent, so only "/base" remains.
TEST(HttpClientWire, SendsExactlyTheAgreedHeadersInOrder) {
  const struct {
    const char* base;
    const char* endpoint;
    const char* target;
  } cases[] = {
      {"/", "/api/node/register", "//api/node/register"},
      {"", "/api/node/heartbeat", "/api/node/heartbeat"},
      {"/base", "/api/node/register", "/base/api/node/register"},
      {"/base?x=1", "/api/node/heartbeat", "/base?x=1/api/node/heartbeat"},
      {"/base#frag", "/api/node/heartbeat", "/base"},
      {"/./a/../b", "/api/node/heartbeat", "/./a/../b/api/node/heartbeat"},
  };
  TestHttpServer server([](const auto&) { return ok(); });
  ASSERT_TRUE(server.listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // One server takes all the cases, so its record keeps growing. Comparing with before + 1 shows
    // that this post caused a single request, with no silent repeat.
    const auto before = server.requests().size();
    const auto response = postOnce(server.base() + c.base + c.endpoint);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
    // The server records a request before it runs the handler, so the entry is sure to be there
    // once the client holds the answer.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().raw, firstRequestBytes(c.target, server.hostPort()));
  }
}

// User and password are percent-decoded before they are encoded: "node:p%40ss" becomes node:p@ss
// and then bm9kZTpwQHNz. The colon is sent even when there is no password, so "n" is encoded as
// "n:", which gives bjo=.
TEST(HttpClientWire, SendsUserInformationAsBasicCredentials) {
  const struct {
    const char* userinfo;
    const char* credentials;  // base64 of user, colon, password
  } cases[] = {
      {"node:p%40ss", "bm9kZTpwQHNz"},
      {"n", "bjo="},
      {"ab:c", "YWI6Yw=="},
  };
  TestHttpServer server([](const auto&) { return ok(); });
  ASSERT_TRUE(server.listening());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userinfo);
    const auto before = server.requests().size();
    const auto response =
        postOnce(std::string("http://") + c.userinfo + "@" + server.hostPort() + "/api");
    ASSERT_TRUE(response.ok()) << response.error();
    ASSERT_EQ(server.requests().size(), before + 1);
    // Spelled out in full because the Authorization line sits between Content-Length and
    // Content-Type, where firstRequestBytes has nothing. The Host line must not repeat the user
    // information.
    EXPECT_EQ(server.requests().back().raw,
              "POST /api HTTP/1.1\r\nHost: " + server.hostPort() + "\r\n" + userAgentLine() +
                  "Content-Length: " + std::to_string(testing::kTestBody.size()) +
                  "\r\nAuthorization: Basic " + c.credentials +
                  "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n" +
                  testing::kTestBody);
  }
}

// The Host header has to keep the brackets, as in "[::1]:8080", because without them the port
// could not be told from the last group of the address.
TEST(HttpClientWire, NamesAnIpv6HostInBrackets) {
  TestHttpServer server([](const auto&) { return ok(); }, /*ipv6=*/true);
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  const auto response = postOnce(server.base() + "/api/node/register");
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, firstRequestBytes("/api/node/register", server.hostPort()));
}

// Points every proxy variable libcurl reads at one address for the life of
// the object, with no exemptions.
class ProxyEnvironment {
public:
  // Existing values are overwritten. The exemption lists are removed because one that named the
  // loopback address would make libcurl skip the proxy by itself, and the test would then pass
  // without proving anything about the client.
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : kProxyNames) ::setenv(name, proxy.c_str(), 1);
    for (const char* name : kExemptionNames) ::unsetenv(name);
  }
  // Clears the proxy names rather than putting earlier values back, so tests that run later in
  // this process start without them.
  ~ProxyEnvironment() {
    for (const char* name : kProxyNames) ::unsetenv(name);
  }
  // A copy would clear the variables when it was destroyed, while the original was still meant to
  // hold them.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
  // The upper-case HTTP_PROXY is left out because libcurl reads only the lower-case form for plain
  // HTTP.
  static constexpr const char* kProxyNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy",
                                                "ALL_PROXY", "all_proxy"};
  static constexpr const char* kExemptionNames[] = {"NO_PROXY", "no_proxy"};
};

// Also holds for a libcurl built without proxy support, which refuses the
// options that turn proxies off.
TEST(HttpClientWire, GoesDirectlyWhateverProxyTheEnvironmentNames) {
  TestHttpServer server([](const auto&) { return ok(); });
  // Answers with a status and body the real server does not use, so a request that went through
  // the proxy shows up in the response as well as in the proxy's record.
  TestHttpServer proxy([](const auto&) { return Reply{answer(502, "from the proxy")}; });
  ASSERT_TRUE(server.listening());
  ASSERT_TRUE(proxy.listening());
  // Set before postOnce creates its client and kept until the test ends, so the variables are in
  // force for the whole transfer.
  const ProxyEnvironment environment(proxy.base());
  const auto response = postOnce(server.base() + "/api/node/heartbeat");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(proxy.requests().size(), 0u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, firstRequestBytes("/api/node/heartbeat", server.hostPort()));
}

// After 301, 302 and 303 the second request is a GET without the body, its length or its content
// type. After 307 and 308 the POST is repeated with all three.
TEST(HttpClientRedirect, FollowsWithTheMethodTheStatusCalls) {
  const struct {
    int status;
    bool repeatsPost;
  } cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The server lives inside the loop body, so its threads are joined before the referenced c
    // moves on to the next case.
    TestHttpServer server([&](const testing::ReceivedRequest& request) {
      if (request.target == "/api/node/next") return ok("final");
      // The relative Location replaces the last segment of /api/node/heartbeat, which gives
      // /api/node/next. If it were resolved to another path, the handler would redirect again and
      // the count of two requests would fail.
      return Reply{answer(c.status, "moved", "Location: next\r\n")};
    });
    ASSERT_TRUE(server.listening());
    const std::string first = server.base() + "/api/node/heartbeat";
    const auto response = postOnce(first);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "final");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string referer = "Referer: " + first + "\r\n";
    const std::string host = "Host: " + server.hostPort() + "\r\n";
    // The Referer line comes directly before Accept-Encoding in both forms, so in the repeated
    // POST it follows Content-Type.
    const std::string expected =
        c.repeatsPost ? "POST /api/node/next HTTP/1.1\r\n" + host + userAgentLine() +
                            "Content-Length: " + std::to_string(testing::kTestBody.size()) +
                            "\r\nContent-Type: application/json\r\n" + referer +
                            "Accept-Encoding: gzip\r\n\r\n" + testing::kTestBody
                      : "GET /api/node/next HTTP/1.1\r\n" + host + userAgentLine() + referer +
                            "Accept-Encoding: gzip\r\n\r\n";
    EXPECT_EQ(requests[1].raw, expected);
  }
}

TEST(HttpClientRedirect, FollowsToAnotherServerWithoutTheUserInformation) {
  TestHttpServer target([](const auto&) { return ok("there"); });
  // Its handler calls target.base(), so target is declared first and is destroyed only after this
  // server's threads have ended.
  TestHttpServer origin([&](const auto&) {
    return Reply{answer(307, "", "Location: " + target.base() + "/landing\r\n")};
  });
  ASSERT_TRUE(target.listening() && origin.listening());
  const std::string withUser = "http://node:pw@" + origin.hostPort() + "/api/node/register";
  const auto response = postOnce(withUser);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->body, "there");
  ASSERT_EQ(target.requests().size(), 1u);
  const std::string raw = target.requests()[0].raw;
  // The 307 repeats the POST with its body, but credentials meant for the first server must not
  // reach the second, neither as a header nor inside the Referer checked below.
  EXPECT_EQ(raw.find("Authorization"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Host: " + target.hostPort() + "\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Referer: http://" + origin.hostPort() + "/api/node/register\r\n"),
            std::string::npos)
      << raw;
  EXPECT_EQ(target.requests()[0].body, testing::kTestBody);
}

// A redirect is followed only with a usable target and a status that calls for it. A missing or
// empty Location ends the exchange, and so does a 300 even though it names /elsewhere. Such an
// answer is a success that carries its own status, not an error, and so is a 500.
TEST(HttpClientRedirect, ReturnsUnfollowedAnswersAsFinal) {
  const struct {
    std::string reply;
    long status;
  } cases[] = {
      {answer(302, "no location"), 302},
      {answer(301, "empty location", "Location: \r\n"), 301},
      {answer(300, "choices", "Location: /elsewhere\r\n"), 300},
      {answer(201, "created"), 201},
      {answer(500, "broken"), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server([&](const auto&) { return Reply{c.reply}; });
    ASSERT_TRUE(server.listening());
    const auto response = postOnce(server.base() + "/api");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, c.status);
    // Both a request for /elsewhere and a repeat of the post would raise this count.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(response->bodyComplete);
  }
}

TEST(HttpClientRedirect, RefererNeverLeaksFromHttpsToHttp) {
  const struct {
    const char* from;
    const char* to;
    const char* referer;
  } cases[] = {
      {"http://a.example/x?q#f", "http://b.example/", "http://a.example/x?q"},
      {"https://a.example/x", "https://b.example/", "https://a.example/x"},
      {"http://a.example/x", "https://a.example/x", "http://a.example/x"},
      {"https://a.example/x", "http://a.example/x", ""},
      {"https://u:pw@a.example:8443/x", "https://a.example/y", "https://a.example:8443/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const auto from = parseUrl(c.from);
    const auto to = parseUrl(c.to);
    ASSERT_TRUE(from.ok() && to.ok());
    EXPECT_EQ(refererFor(*from, *to), c.referer);
  }
}

// Refusal needs two things at once: a status that repeats the body (307 or 308) and a step from
// https to http. 301, 302 and 303 pass on the same step because the request that follows them has
// no body. Staying on the same host is no exception, and the scheme must be recognised when
// written as HTTP.
TEST(HttpClientRedirect, NeverRepeatsABodyFromHttpsOntoPlainHttp) {
  const struct {
    long status;
    const char* from;
    const char* to;
    bool refused;
  } cases[] = {
      {307, "https://a.example/x", "http://b.example/y", true},
      {308, "https://a.example/x", "HTTP://a.example/x", true},
      {307, "https://a.example/x", "https://b.example/y", false},
      {308, "http://a.example/x", "http://b.example/y", false},
      {307, "http://a.example/x", "https://b.example/y", false},
      {301, "https://a.example/x", "http://b.example/y", false},
      {302, "https://a.example/x", "http://b.example/y", false},
      {303, "https://a.example/x", "http://b.example/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.from + " -> " + c.to);
    const auto from = parseUrl(c.from);
    const auto to = parseUrl(c.to);
    ASSERT_TRUE(from.ok() && to.ok());
    // An empty optional means the redirect may be followed; otherwise it holds the error text.
    const std::optional<std::string> refusal = refusedRedirect(c.status, *from, *to);
    EXPECT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
      // Quotes the parsed URL's own text rather than c.to, so a spelling that parsing changes,
      // such as the upper-case scheme, does not fail the comparison.
      EXPECT_EQ(*refusal, "redirect " + std::to_string(c.status) + " to \"" + to->toString() +
                              "\" refused: it would send the request body again without TLS");
    }
  }
}

// Raw UTF-8 and percent-encoded UTF-8 must lead to the same name. A converted name comes out in
// lower case, as "nchen.Example" shows, but one that is already ASCII keeps its capitals, and a
// bracketed IPv6 address with a zone passes through unchanged.
TEST(HttpClientWire, WritesInternationalHostNamesInTheirAsciiForm) {
  const struct {
    // The literals are split after \xbc because a hex escape takes in every hex digit that follows
    // it, and the c of "cher" is one.
    const char* host;
    const char* wire;
  } cases[] = {
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"b%C3%BCcher.example", "xn--bcher-kva.example"},
      {"M\xc3\xbc"
       "nchen.Example",
       "xn--mnchen-3ya.example"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"Plain.Example", "Plain.Example"},
      {"[fe80::1%25eth0]", "[fe80::1%25eth0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const auto host = asciiHostName(c.host);
    ASSERT_TRUE(host.ok()) << host.error();
    EXPECT_EQ(*host, c.wire);
  }
  // The byte 0xff cannot occur in UTF-8, so the conversion has to report failure instead of
  // passing the name on.
  EXPECT_FALSE(asciiHostName("bad\xff.example").ok());
}

TEST(HttpClientBody, StopsInflatingAGzipAnswerThatNeverEndsAtTheSizeCap) {
  // The stream inflates far past the cap within what is sent, and the server
  // then holds the connection without finishing the body. A client that
  // stops inflating at the cap returns at once; one that did not would wait
  // for the rest, with no time limit, until the test cancels it.
  const std::string compressed = gzipped(std::string(4 * kMaxBodyBytes, ' '));
  // Promises 1000 bytes more than will be sent, so even after reading everything the client cannot
  // take the body for finished.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(compressed.size() + 1000) + "\r\n\r\n";
  TestHttpServer server([&](const auto&) {
    return Reply{head + compressed, 0ms, false, /*hang=*/true};
  });
  ASSERT_TRUE(server.listening());
  // Zero turns the time limit off, which leaves only the size cap or the cancellation to end the
  // exchange.
  HttpClient client(std::chrono::nanoseconds(0));
  Cancellation cancel;
  // Runs on another thread so that this one can keep the time. The future's destructor waits for
  // the task, so client and cancel, which the task uses, have to be declared before it.
  auto exchange = std::async(std::launch::async,
                             [&] { return postTo(client, server.base() + "/api", &cancel); });
  // Must be noted before the cancellation below, after which the exchange ends either way and the
  // two outcomes look alike. Without that cancellation, get() could block for good on a client
  // that kept reading.
  const bool returnedByItself = exchange.wait_for(kTestLimit) == std::future_status::ready;
  cancel.cancel();
  const auto response = exchange.get();
  EXPECT_TRUE(returnedByItself) << "kept reading past the cap";
  // Reaching the cap is not an error: the caller gets the status and exactly kMaxBodyBytes of
  // inflated text, with bodyComplete false to show that the rest is missing.
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::string(kMaxBodyBytes, ' '));
  EXPECT_FALSE(response->bodyComplete);
}

// Both servers promise 100 bytes and send the 7 of "partial". Since the status and headers did
// arrive, the result is a success marked incomplete, whether the connection closed or time ran
// out.
TEST(HttpClientBody, KeepsTheStatusAndWhatArrivedOfABodyCutShort) {
  const struct {
    const char* name;
    Reply reply;
    std::chrono::nanoseconds limit;
  } cases[] = {
      {"connection closed",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, /*close=*/true}, 10s},
      {"time limit",
       Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", 0ms, false, /*hang=*/true},
       300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const auto&) { return c.reply; });
    ASSERT_TRUE(server.listening());
    const auto start = std::chrono::steady_clock::now();
    const auto response = postOnce(server.base() + "/api", c.limit);
    // The closed connection has a limit of 10 s, so a client that missed the close and waited for
    // its limit would fail here. The other case should end soon after its 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "partial");
    EXPECT_FALSE(response->bodyComplete);
  }
}

// How many connections the server accepted before one opened now. The
// listening socket hands out connections in the order their handshakes
// completed, so one that a client began earlier is counted, however late the
// server's thread gets to it.
int connectionsBefore(const TestHttpServer& server) {
  // postOnce uses its own client, so the marker opens a new connection. Connections are numbered
  // from 1, so a marker on connection 1 means 0 came before. Call this once per server: the search
  // stops at the first marker recorded. The -1 returned on failure cannot match a real count, so
  // the caller's comparison fails too.
  const auto marker = postOnce(server.base() + "/marker");
  if (!marker.ok()) {
    ADD_FAILURE() << "marker request failed: " << marker.error();
    return -1;
  }
  for (const auto& request : server.requests()) {
    if (request.target == "/marker") return request.connection - 1;
  }
  ADD_FAILURE() << "marker request not recorded";
  return -1;
}

TEST(HttpClientLimit, CoversTheWholeChainOfRedirects) {
  // Each answer alone comes within the limit; together they do not. The
  // first two leave most of the limit to spare, so that a slow machine still
  // reaches the third before the limit.
  TestHttpServer server([](const testing::ReceivedRequest& request) {
    if (request.target == "/warm") return Reply{answer(200, "ready"), 0ms};
    if (request.target == "/third") return Reply{answer(200, "late"), 900ms};
    // With a limit of 1000 ms, /first and /second take 100 ms each, which leaves at most 800 ms
    // for the 900 ms of /third. A limit that started afresh at each redirect would let the chain
    // succeed.
    const std::string next = request.target == "/first" ? "/second" : "/third";
    return Reply{answer(307, "", "Location: " + next + "\r\n"), 100ms};
  });
  ASSERT_TRUE(server.listening());
  // The HTTP library's one-time set-up (tens of milliseconds under an
  // emulator) is done before the measured chain, not inside its margin.
  ASSERT_TRUE(postOnce(server.base() + "/warm").ok());
  const auto response = postOnce(server.base() + "/first", 1000ms);
  ASSERT_FALSE(response.ok());
  // The error names the URL that was being fetched when time ran out, not the one the caller
  // passed.
  EXPECT_NE(response.error().find("\"" + server.base() + "/third\": context deadline exceeded"),
            std::string::npos)
      << response.error();
}

TEST(HttpClientLimit, ZeroOrLessMeansNoLimit) {
  // Taken literally, either value would be a deadline already reached, and the request would fail
  // at once. The 400 ms answer shows that the client really waits.
  for (const auto limit : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1)}) {
    SCOPED_TRACE(limit.count());
    TestHttpServer server([](const auto&) { return Reply{answer(200, "slow"), 400ms}; });
    ASSERT_TRUE(server.listening());
    const auto response = postOnce(server.base() + "/api", limit);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "slow");
  }
}

TEST(HttpClientLimit, ALimitTooLargeToAddMeansNoPracticalLimit) {
  TestHttpServer server([](const auto&) { return Reply{answer(200, "slow"), 100ms}; });
  ASSERT_TRUE(server.listening());
  // Adding the maximum to a clock reading overflows the signed 64-bit count. 250 years of 365 days
  // are about 7.88e18 ns, which fits under the maximum of about 9.22e18 but overflows once added
  // to a time more than about 42 years after its clock's epoch.
  for (const auto limit : {std::chrono::nanoseconds::max(),
                           std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 250))}) {
    SCOPED_TRACE(limit.count());
    const auto response = postOnce(server.base() + "/api", limit);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->body, "slow");
  }
}

TEST(HttpClientCancel, SendsNothingWhenAlreadyCancelled) {
  TestHttpServer server([](const auto&) { return ok(); });
  ASSERT_TRUE(server.listening());
  Cancellation cancel;
  cancel.cancel();
  HttpClient client(kTestLimit);
  const auto response = postTo(client, server.base() + "/api", &cancel);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("context canceled"), std::string::npos) << response.error();
  // An empty request record would not reveal a connection that was opened and then dropped without
  // sending, so connections are counted instead.
  EXPECT_EQ(connectionsBefore(server), 0);
}

TEST(HttpClientConnections, NoOtherClientSharesAConnection) {
  TestHttpServer server([](const auto&) { return ok(); });
  ASSERT_TRUE(server.listening());
  const std::string url = server.base() + "/api/node/heartbeat";
  HttpClient first(kTestLimit);
  HttpClient second(kTestLimit);
  ASSERT_TRUE(postTo(first, url).ok());
  ASSERT_TRUE(postTo(second, url).ok());
  // Going back to the first client shows that its connection stayed open and is reused even though
  // another client has used the server in between. The three requests arrive on connections 1, 2
  // and 1.
  ASSERT_TRUE(postTo(first, url).ok());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
  EXPECT_EQ(server.connections(), 2);
}

// Each message quotes the URL and then the reason. "localhost/api/node/register" parses as a path
// without a scheme, hence the empty quotes, and FILE is reported in lower case. Port 65536 is one
// above the highest valid port, and the 20-digit port does not fit in 64 bits, so it must be
// rejected without wrapping round to a valid number.
TEST(HttpClientFailure, RefusesWhatCannotBeSentBeforeSending) {
  TestHttpServer server([](const auto&) { return ok(); });
  ASSERT_TRUE(server.listening());
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://" + server.hostPort() + "/api/node/register",
       "Post \"ftp://" + server.hostPort() +
           "/api/node/register\": unsupported protocol scheme \"ftp\""},
      {"localhost/api/node/register",
       "Post \"localhost/api/node/register\": unsupported protocol scheme \"\""},
      {"FILE:///etc/passwd", "Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"http:///api", "Post \"http:///api\": http: no Host in request URL"},
      {"http://127.0.0.1:65536/api",
       "Post \"http://127.0.0.1:65536/api\": dial tcp: address 65536: invalid port"},
      {"http://127.0.0.1:99999999999999999999/api",
       "Post \"http://127.0.0.1:99999999999999999999/api\": dial tcp: address "
       "99999999999999999999: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto response = postOnce(c.url);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), c.error);
  }
  // Only the ftp case names this server, so this shows that the scheme is checked before a
  // connection is made.
  EXPECT_EQ(connectionsBefore(server), 0);
}

TEST(HttpClientFailure, NamesTheUrlButNeverItsPassword) {
  int closedPort = 0;
  {
    // Borrows a free port and gives it back at the end of the block, so that the post below finds
    // nobody listening there.
    TestHttpServer probe([](const auto&) { return ok(); });
    ASSERT_TRUE(probe.listening());
    closedPort = probe.port();
  }
  const std::string hostPort = "127.0.0.1:" + std::to_string(closedPort);
  const auto response = postOnce("HTTP://node:hunter2@" + hostPort + "/api?x=1");
  ASSERT_FALSE(response.ok());
  const std::string prefix = "Post \"http://node:***@" + hostPort + "/api?x=1\": ";
  // Only the beginning is compared, because the text of the cause depends on the platform and on
  // libcurl. The user name stays readable, the password becomes ***, and the scheme appears in
  // lower case.
  EXPECT_EQ(response.error().substr(0, prefix.size()), prefix) << response.error();
  EXPECT_GT(response.error().size(), prefix.size()) << "the cause is missing";
  EXPECT_EQ(response.error().find("hunter2"), std::string::npos) << "password leaked";
}

// An HTTPS server (Python's ssl module) that echoes what the connection
// negotiated; its first argument after the certificate and key is where
// /to-plain sends the client.
constexpr const char* kHttpsServerScript = R"(
import http.server, json, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/to-plain":
            self.reply(302, b"", [("Location", sys.argv[3])])
        elif self.path == "/hop":
            self.reply(307, b"", [("Location", "/echo")])
        else:
            self.reply(200, json.dumps({
                "alpn": self.connection.selected_alpn_protocol(),
                "tls": self.connection.version(),
                "http": self.request_version,
                "referer": self.headers.get("Referer")}).encode(), [])
    def reply(self, status, body, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";

class HttpsServer : public testing::HttpsServer {
public:
  explicit HttpsServer(const std::string& plainRedirectTarget)
      : testing::HttpsServer(kHttpsServerScript, "IP:127.0.0.1", plainRedirectTarget) {}
};

TEST(HttpClientTls, SpeaksHttp11OverVerifiedTls) {
  // Started first because the HTTPS server is given this address when it is constructed.
  TestHttpServer plain([](const auto&) { return ok("plain"); });
  ASSERT_TRUE(plain.listening());
  HttpsServer server(plain.base() + "/landing");
  if (!server.running()) GTEST_SKIP() << "needs the openssl tool and python3";

  {
    TrustStore trusted(server.caFile());
    const auto response = postOnce(server.base() + "/echo");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    // Python reports None, written as null in JSON, when no application protocol was negotiated.
    // The search texts here rely on the space that json.dumps puts after each colon.
    EXPECT_NE(response->body.find(R"("alpn": null)"), std::string::npos) << response->body;
    EXPECT_NE(response->body.find(R"("http": "HTTP/1.1")"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find(R"("tls": "TLSv1.1")"), std::string::npos) << response->body;

    // /hop answers 307 to /echo on the same server, and /echo reports the Referer it received.
    // From https to https the referer is kept.
    const auto hopped = postOnce(server.base() + "/hop");
    ASSERT_TRUE(hopped.ok()) << hopped.error();
    EXPECT_NE(hopped->body.find(R"("referer": ")" + server.base() + "/hop\""), std::string::npos)
        << hopped->body;

    // This works with a 302 because the request that follows is a GET without a body; a 307 to
    // plain HTTP would be refused. The Referer must be gone, since this step leaves TLS.
    const auto downgraded = postOnce(server.base() + "/to-plain");
    ASSERT_TRUE(downgraded.ok()) << downgraded.error();
    EXPECT_EQ(downgraded->body, "plain");
    ASSERT_EQ(plain.requests().size(), 1u);
    EXPECT_EQ(plain.requests()[0].raw.find("Referer"), std::string::npos)
        << plain.requests()[0].raw;

    // Takes the port with its colon, such as ":8443". Server and trusted authority are the same as
    // in the posts above, so the host name is what makes this one fail.
    const std::string port = server.base().substr(server.base().rfind(':'));
    const auto misnamed = postOnce("https://localhost" + port + "/echo");
    EXPECT_FALSE(misnamed.ok()) << "a certificate for 127.0.0.1 accepted for localhost";
  }
  {
    // The same server is asked again with a different authority file. The cause is worded by the
    // TLS library, so only the part before it is compared.
    TrustStore untrusted(server.otherCaFile());
    const auto response = postOnce(server.base() + "/echo");
    ASSERT_FALSE(response.ok());
    const std::string prefix = "Post \"" + server.base() + "/echo\": ";
    EXPECT_EQ(response.error().substr(0, prefix.size()), prefix) << response.error();
  }
}

TEST(NewPostRequest, FailsOnlyForAUrlThatDoesNotParse) {
  // A URL without scheme or host still parses, so building the request succeeds; it is refused
  // later, when it is posted. Errors from this function therefore begin with "parse" and not with
  // "Post".
  const auto good = newPostRequest("example.com/api/node/register", testing::kTestBody);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->url.toString(), "example.com/api/node/register");
  EXPECT_EQ(good->body, testing::kTestBody);

  // The password is masked even when the URL fails to parse, as the last case shows with its port
  // of "x".
  const struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"http://a b.example/api",
       R"(parse "http://a b.example/api": invalid character " " in host name)"},
      {"http://h/%zz/api", R"(parse "http://h/%zz/api": invalid URL escape "%zz")"},
      {"http://u:hunter2@h:x/api", R"(parse "http://u:***@h:x/api": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto request = newPostRequest(c.url, testing::kTestBody);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error(), c.error);
  }
}

}  // namespace
}  // namespace quellmor
