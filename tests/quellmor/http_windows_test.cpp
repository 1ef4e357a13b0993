// The HTTP client over WinHTTP against a loopback server on Winsock: what goes
// on the wire, the agent's own redirect policy with WinHTTP's switched off,
// gzip, the time limit, cancellation and connection reuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_gzip.hpp"
#include "quellmor/http.hpp"
#include "thread_refusal.hpp"

namespace quellmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using testing::gzipped;

struct Received {
  int connection = 0;
  std::string head;  // request line and headers, as sent
  std::string body;
};

struct Reply {
  std::string bytes;
  bool hang = false;  // say nothing until the server stops
};

std::string answer(int status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
}

// One thread per connection; every wait is bounded by the server's stop.
class LoopbackServer {
public:
  using Handler = std::function<Reply(const Received&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 16);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    closesocket(listener_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Received> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  static bool readable(SOCKET socket) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{0, 50000};
    return select(0, &set, nullptr, nullptr, &wait) > 0;
  }

  void acceptLoop() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const SOCKET connection = accept(listener_, nullptr, nullptr);
      if (connection == INVALID_SOCKET) continue;
      const int number = ++connections_;
      workers_.emplace_back([this, connection, number] { serve(connection, number); });
    }
  }

  bool receiveMore(SOCKET socket, std::string& pending) {
    while (!stopping_) {
      if (!readable(socket)) continue;
      char buffer[16384];
      const int got = recv(socket, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  static std::size_t contentLength(std::string head) {
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  void serve(SOCKET socket, int number) {
    std::string pending;
    for (;;) {
      std::size_t headEnd;
      while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore(socket, pending)) return finish(socket);
      }
      const std::size_t total = headEnd + 4 + contentLength(pending.substr(0, headEnd));
      while (pending.size() < total) {
        if (!receiveMore(socket, pending)) return finish(socket);
      }
      Received request{number, pending.substr(0, headEnd),
                       pending.substr(headEnd + 4, total - headEnd - 4)};
      pending.erase(0, total);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const Reply reply = handler_(request);
      if (reply.hang) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return finish(socket);
      }
      send(socket, reply.bytes.data(), static_cast<int>(reply.bytes.size()), 0);
    }
  }

  static void finish(SOCKET socket) { closesocket(socket); }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor only, then joined
  std::mutex mutex_;
  std::vector<Received> requests_;
};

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

Result<HttpResponse> post(HttpClient& client, const std::string& url, const std::string& body,
                          const Cancellation* cancel = nullptr) {
  Result<HttpRequest> request = newPostRequest(url, body);
  if (!request) return failure(request.error());
  return client.post(*request, cancel);
}

TEST(WinHttpWire, SendsThePathUnchangedWithTheAgreedHeadersAndWinHttpsKeepAlive) {
  LoopbackServer server([](const Received&) { return Reply{answer(200, "ok")}; });
  HttpClient client(std::chrono::seconds(10));
  const auto response = post(client, server.base() + "/base//api/node/register?x=%41", "{\"a\":1}");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].head, StartsWith("POST /base//api/node/register?x=%41 HTTP/1.1\r\n"));
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  // Connection: Keep-Alive is WinHTTP's own and cannot be left out.
  EXPECT_THAT(headerNames(requests[0].head),
              ElementsAre("Accept-Encoding", "Connection", "Content-Length", "Content-Type", "Host",
                          "User-Agent"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Type: application/json"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nAccept-Encoding: gzip"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Length: 7"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nHost: 127.0.0.1:"));
  EXPECT_THAT(requests[0].head, HasSubstr("\r\nUser-Agent: quellmor/"));
}

TEST(WinHttpRedirect, WinHttpLeavesRedirectsToTheAgentsPolicy) {
  LoopbackServer server([](const Received& request) {
    if (request.head.starts_with("POST /first ")) {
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
  EXPECT_THAT(requests[1].head, StartsWith("GET /second HTTP/1.1\r\n"));
  EXPECT_THAT(requests[1].head, Not(HasSubstr("Content-Type")));
  EXPECT_THAT(requests[1].head, Not(HasSubstr("Cookie")));
  EXPECT_THAT(requests[1].head, HasSubstr("\r\nReferer: " + server.base() + "/first"));
  EXPECT_EQ(requests[1].body, "");
}

TEST(WinHttpRedirect, StopsAtTheTenthRequest) {
  LoopbackServer server(
      [](const Received&) { return Reply{answer(307, "", "Location: /again\r\n")}; });
  HttpClient client(std::chrono::seconds(20));
  const auto response = post(client, server.base() + "/start", "{}");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(WinHttpBody, DecodesGzipAndMarksABrokenStreamIncomplete) {
  const std::string text = std::string(5000, 'a') + "{\"result\":null}";
  const std::string packed = gzipped(text);
  LoopbackServer server([&](const Received& request) {
    const bool broken = request.head.starts_with("POST /broken ");
    return Reply{answer(200, broken ? packed.substr(0, packed.size() / 2) : packed,
                        "Content-Encoding: gzip\r\n")};
  });
  HttpClient client(std::chrono::seconds(10));
  const auto whole = post(client, server.base() + "/whole", "{}");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->body, text);
  EXPECT_TRUE(whole->bodyComplete);
  const auto broken = post(client, server.base() + "/broken", "{}");
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_FALSE(broken->bodyComplete);
  EXPECT_TRUE(text.starts_with(broken->body));
}

TEST(WinHttpBody, StopsAtTheSizeCapAlsoWhileInflating) {
  const std::size_t cap = std::size_t{1} << 20;
  const std::string plain(cap + 1, 'p');
  // A gzip answer that inflates to twice the cap; the text hardly
  // compresses, so the decoder meets the cap long before the answer ends.
  std::string noise(2 * cap, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  const std::string packed = gzipped(noise);
  LoopbackServer server([&](const Received& request) {
    if (request.head.starts_with("POST /plain ")) return Reply{answer(200, plain)};
    return Reply{"HTTP/1.1 200 X\r\nContent-Encoding: gzip\r\nContent-Length: " +
                 std::to_string(packed.size()) + "\r\n\r\n" + packed};
  });
  HttpClient client(std::chrono::seconds(10));
  const auto cut = post(client, server.base() + "/plain", "{}");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->body, plain.substr(0, cap));
  EXPECT_FALSE(cut->bodyComplete);

  const auto inflated = post(client, server.base() + "/gzip", "{}");
  ASSERT_TRUE(inflated) << inflated.error();
  EXPECT_TRUE(inflated->body == noise.substr(0, cap)) << inflated->body.size() << " bytes";
  EXPECT_FALSE(inflated->bodyComplete);
}

TEST(WinHttpLimit, CutsASilentServerAtTheLimit) {
  LoopbackServer server([](const Received&) { return Reply{"", true}; });
  HttpClient client(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  const auto response = post(client, server.base() + "/api/node/heartbeat", "{}");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), "Post \"" + server.base() +
                                  "/api/node/heartbeat\": context deadline exceeded "
                                  "(Client.Timeout exceeded while awaiting headers)");
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(4));
}

// WinHTTP's own phase limits and the client's limit run out at about the same
// moment; whichever notices first, the failure must be the client's limit,
// not the WinHTTP call that was cut short.
TEST(WinHttpLimit, ReportsTheLimitWhicheverTimerFiresFirst) {
  LoopbackServer server([](const Received&) { return Reply{"", true}; });
  HttpClient client(std::chrono::milliseconds(40));
  for (int round = 0; round < 25; ++round) {
    const auto response = post(client, server.base() + "/api/node/heartbeat", "{}");
    ASSERT_FALSE(response);
    ASSERT_THAT(response.error(), HasSubstr("(Client.Timeout exceeded while awaiting headers)"))
        << "round " << round;
  }
}

TEST(WinHttpCancel, AbandonsAnExchangeInFlight) {
  LoopbackServer server([](const Received&) { return Reply{"", true}; });
  HttpClient client(std::chrono::seconds(0));
  Cancellation cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  const auto start = Clock::now();
  const auto response = post(client, server.base() + "/api/node/heartbeat", "{}", &cancel);
  const auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), HasSubstr(": context canceled"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(WinHttpConnections, AClientKeepsItsConnection) {
  LoopbackServer server([](const Received&) { return Reply{answer(200, "{}")}; });
  HttpClient client(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(post(client, server.base() + "/api/node/heartbeat", "{}"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
}

TEST(WinHttpFailure, NamesTheCallAndItsCause) {
  LoopbackServer server([](const Received&) { return Reply{answer(200, "")}; });
  const std::string closed = "http://127.0.0.1:1";
  HttpClient client(std::chrono::seconds(10));
  const auto response = post(client, closed + "/api/node/register", "{}");
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error(), StartsWith("Post \"" + closed + "/api/node/register\": WinHttp"));
}

// Each exchange runs on a thread of its own; a refused one fails that
// exchange alone, and the client serves the next one as before.
TEST(WinHttpFailure, ARefusedExchangeThreadFailsThatExchangeOnly) {
  LoopbackServer server([](const Received&) { return Reply{answer(200, "ok")}; });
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
