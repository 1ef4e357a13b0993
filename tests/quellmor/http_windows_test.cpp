// The HTTP client over WinHTTP: what only this transport needs showing
// (its own headers, redirects and phase limits switched over to the agent's
// policy, its failure texts); the rest runs for every transport in
// http_client_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "http_test_gzip.hpp"
#include "http_test_server.hpp"
#include "quellmor/http.hpp"
#include "thread_refusal.hpp"

namespace quellmor {
namespace {

using testing::answer;
using ::testing::ElementsAre;
using testing::gzipped;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReceivedRequest;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestHttpServer;

// The request line and headers, without the body.
std::string headOf(const ReceivedRequest& request) {
  return request.raw.substr(0, request.raw.find("\r\n\r\n"));
}

std::vector<std::string> headerNames(const std::string& head) {
  std::vector<std::string> names;
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", start + 2);
    const std::string line = head.substr(start + 2, end - start - 2);
    names.push_back(line.substr(0, line.find(':')));
    start = end;
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<HttpResponse> post(HttpClient& client, const std::string& url, const std::string& body) {
  Result<HttpRequest> request = newPostRequest(url, body);
  if (!request) return failure(request.error());
  return client.post(*request);
}

TEST(WinHttpWire, SendsThePathUnchangedWithTheAgreedHeadersAndWinHttpsKeepAlive) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{answer(200, "ok")}; });
  HttpClient client(std::chrono::seconds(10));
  const auto response = post(client, server.base() + "/base//api/node/register?x=%41", "{\"a\":1}");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(headOf(requests[0]), StartsWith("POST /base//api/node/register?x=%41 HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  // Connection: Keep-Alive is WinHTTP's own and cannot be left out.
  EXPECT_THAT(headerNames(headOf(requests[0])),
              ElementsAre("Accept-Encoding", "Connection", "Content-Length", "Content-Type", "Host",
                          "User-Agent"));
  EXPECT_THAT(headOf(requests[0]), HasSubstr("\r\nContent-Type: application/json"));
  EXPECT_THAT(headOf(requests[0]), HasSubstr("\r\nAccept-Encoding: gzip"));
  EXPECT_THAT(headOf(requests[0]), HasSubstr("\r\nContent-Length: 7"));
  EXPECT_THAT(headOf(requests[0]), HasSubstr("\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(headOf(requests[0]), HasSubstr("\r\nUser-Agent: quellmor/"));
}

TEST(WinHttpRedirect, WinHttpLeavesRedirectsToTheAgentsPolicy) {
  TestHttpServer server([](const ReceivedRequest& request) {
    if (request.raw.starts_with("POST /first ")) {
      return Reply{answer(302, "", "Location: /second\r\nSet-Cookie: c=1\r\n")};
    }
    return Reply{answer(200, "there")};
  });
  HttpClient client(std::chrono::seconds(10));
  const auto response = post(client, server.base() + "/first", "{}");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "there");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(headOf(requests[1]), StartsWith("GET /second HTTP/1.1\r\n"));
  EXPECT_THAT(headOf(requests[1]), Not(HasSubstr("Content-Type")));
  EXPECT_THAT(headOf(requests[1]), Not(HasSubstr("Cookie")));
  EXPECT_THAT(headOf(requests[1]), HasSubstr("\r\nReferer: " + server.base() + "/first"));
  EXPECT_EQ(requests[1].body, "");
}

// Over WinHTTP the agent decodes gzip itself, so a stream that stops before
// its end shows as a body cut short.
TEST(WinHttpBody, MarksABrokenGzipStreamIncomplete) {
  const std::string text = std::string(5000, 'a') + "{\"result\":null}";
  const std::string packed = gzipped(text);
  TestHttpServer server([&](const ReceivedRequest&) {
    return Reply{answer(200, packed.substr(0, packed.size() / 2), "Content-Encoding: gzip\r\n")};
  });
  HttpClient client(std::chrono::seconds(10));
  const auto broken = post(client, server.base() + "/broken", "{}");
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_FALSE(broken->bodyComplete);
  EXPECT_LT(broken->body.size(), text.size());
  EXPECT_TRUE(text.starts_with(broken->body));
}

// WinHTTP's own phase limits and the client's limit run out at about the same
// moment; whichever notices first, the failure must be the client's limit,
// not the WinHTTP call that was cut short.
TEST(WinHttpLimit, ReportsTheLimitWhicheverTimerFiresFirst) {
  TestHttpServer server([](const ReceivedRequest&) { return testing::silence(); });
  HttpClient client(std::chrono::milliseconds(40));
  for (int round = 0; round < 25; ++round) {
    const auto response = post(client, server.base() + "/api/node/heartbeat", "{}");
    ASSERT_FALSE(response);
    ASSERT_THAT(response.error(), HasSubstr("(Client.Timeout exceeded while awaiting headers)"))
        << "round " << round;
  }
}

TEST(WinHttpFailure, NamesTheCallAndItsCause) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{answer(200, "")}; });
  const std::string closed = "http://127.0.0.1:1";
  HttpClient client(std::chrono::seconds(10));
  const auto response = post(client, closed + "/api/node/register", "{}");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Post \"" + closed + "/api/node/register\": WinHttp"));
}

// Each exchange runs on a thread of its own; a refused one fails that
// exchange alone, and the client serves the next one as before.
TEST(WinHttpFailure, ARefusedExchangeThreadFailsThatExchangeOnly) {
  TestHttpServer server([](const ReceivedRequest&) { return Reply{answer(200, "ok")}; });
  HttpClient client(std::chrono::seconds(10));
  const std::string url = server.base() + "/api/node/heartbeat";
  {
    const ScopedThreadStarter refusing(testing::refuseThread);
    const auto refused = post(client, url, "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Post \"" + url + "\": " + testing::kThreadRefusal);
  }
  EXPECT_TRUE(server.requests().empty());
  const auto next = post(client, url, "{}");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->body, "ok");
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace quellmor
