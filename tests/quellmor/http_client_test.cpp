// What the HTTP client does whichever library carries its requests (libcurl,
// WinHTTP): the build's transport against the loopback test server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "http_test_exchange.hpp"
#include "http_test_gzip.hpp"
#include "http_test_server.hpp"
#include "quellmor/http.hpp"
#include "quellmor/http_transport.hpp"
#include "wait_until.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::gzipped;
using testing::ok;
using testing::postOnce;
using testing::Reply;
using testing::TestHttpServer;

// Windows' timers tick in steps of about 15.6 ms, so a limit there may end
// up to one step early by the steady clock.
constexpr auto kTimerStep = 16ms;

// The limit counts requests, the first included. Nine redirects take ten requests, the last
// answered with 200; with ten redirects the tenth request is itself redirected, and an eleventh is
// not sent.
TEST(HttpClientRedirect, StopsAtTheTenthRequest) {
  const struct {
    int redirects;
    bool fails;
  } cases[] = {{9, false}, {10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    int answered = 0;
    TestHttpServer server([&](const auto&) {
      // Counts before comparing: with 9 redirects, requests 1 to 9 get a 302 and request 10 gets
      // the 200.
      if (++answered > c.redirects) return ok();
      return Reply{answer(302, "", "Location: /r" + std::to_string(answered) + "\r\n")};
    });
    const auto response = postOnce(server.base() + "/api/node/heartbeat");
    EXPECT_EQ(server.requests().size(), 10u);
    if (c.fails) {
      ASSERT_FALSE(response.ok());
      // The error names the target that was not requested any more: the tenth answer points to
      // /r10.
      EXPECT_EQ(response.error(), "Post \"" + server.base() + "/r10\": stopped after 10 redirects");
    } else {
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_EQ(response->status, 200);
    }
  }
}

// The caller gets the inflated text, so a command in a compressed answer reads like one sent
// plain.
TEST(HttpClientBody, DecodesAGzipAnswer) {
  const std::string plain =
      std::string(5000, 'a') + R"({"success":true,"result":{"commands":[{"type":"RESTART"}]}})";
  TestHttpServer server([&](const auto&) {
    return Reply{answer(200, gzipped(plain), "Content-Encoding: gzip\r\n")};
  });
  const auto response = postOnce(server.base() + "/api");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->body, plain);
  EXPECT_TRUE(response->bodyComplete);
}

// Reaching the cap is not an error. A body of exactly kMaxBodyBytes is complete; one byte more
// still gives a successful response, with the first kMaxBodyBytes bytes and bodyComplete false,
// which callers must check before trusting the text.
TEST(HttpClientBody, StopsReadingAtTheSizeCap) {
  const struct {
    std::size_t sent;
    bool complete;
  } cases[] = {{kMaxBodyBytes, true}, {kMaxBodyBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string body(c.sent, 'x');
    TestHttpServer server([&](const auto&) { return Reply{answer(200, body)}; });
    const auto response = postOnce(server.base() + "/api");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string(kMaxBodyBytes, 'x'));
    EXPECT_EQ(response->bodyComplete, c.complete);
  }
}

// Bytes that hardly compress: an answer that inflates to them is about as
// long as they are, so the decoder meets the cap only near the end of it.
std::string noise(std::size_t length) {
  std::string bytes(length, '\0');
  // A fixed start value gives the same bytes on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined and part of the generator.
    state = state * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short cycles and
    // would compress well.
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The cap applies to the inflated bytes. Here too the exchange succeeds with a cut body, although
// GzipDecoder itself refuses data beyond the cap.
TEST(HttpClientBody, StopsInflatingAGzipAnswerAtTheSizeCap) {
  const std::string noisy = noise(2 * kMaxBodyBytes);
  const std::string packed = gzipped(noisy);
  TestHttpServer server(
      [&](const auto&) { return Reply{answer(200, packed, "Content-Encoding: gzip\r\n")}; });
  const auto response = postOnce(server.base() + "/api");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints only the size, not two huge binary
  // strings.
  EXPECT_TRUE(response->body == noisy.substr(0, kMaxBodyBytes))
      << response->body.size() << " bytes";
  EXPECT_FALSE(response->bodyComplete);
}

TEST(HttpClientLimit, CutsASilentServerAtTheLimit) {
  TestHttpServer server([](const auto&) { return testing::silence(); });
  const auto limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto response = postOnce(server.base() + "/api", limit);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(),
            "Post \"" + server.base() +
                "/api\": context deadline exceeded (Client.Timeout exceeded while awaiting "
                "headers)");
  // The lower bound proves that the client really waited: at least 300 ms less one timer step, 284
  // ms. The upper bound is wide so that a busy machine does not fail the test.
  EXPECT_GE(waited, limit - kTimerStep);
  EXPECT_LT(waited, 5s);
}

TEST(HttpClientCancel, AbandonsAnExchangeInFlight) {
  TestHttpServer server([](const auto&) { return testing::silence(); });
  Cancellation cancel;
  // With a limit of 0ns the exchange must still be waiting when it is cancelled; the expected
  // error is that of the cancellation, not of a deadline.
  HttpClient client(0ns);
  // The task uses server, cancel and client by reference. They are declared before the future, so
  // they are destroyed after it, and the destructor of a future from std::async waits for its
  // task.
  auto exchange = std::async(std::launch::async, [&] {
    return testing::postTo(client, server.base() + "/api/node/heartbeat", &cancel);
  });
  // Cancelled only once the request is at the server: the exchange is then
  // in flight, waiting for an answer that never comes.
  ASSERT_TRUE(testing::waitUntil([&] { return !server.requests().empty(); }, 5s))
      << "request never arrived";
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel.cancel();
  ASSERT_EQ(exchange.wait_for(5s), std::future_status::ready) << "exchange not abandoned";
  // Measured from just before cancel(), so time spent on connecting does not count.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 500ms);
  const auto response = exchange.get();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(),
            "Post \"" + server.base() + "/api/node/heartbeat\": context canceled");
}

// Reuse belongs to the client object, so all three requests go through the same one. The matching
// connection numbers show which connection carried each request, and the server's count shows that
// no other was opened.
TEST(HttpClientConnections, AClientKeepsItsConnection) {
  TestHttpServer server([](const auto&) { return ok(); });
  const std::string url = server.base() + "/api/node/heartbeat";
  HttpClient client(testing::kTestLimit);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::postTo(client, url).ok()) << i;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace quellmor
