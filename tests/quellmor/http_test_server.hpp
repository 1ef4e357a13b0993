/*
 * The constructor binds a free port and starts an accepting thread, which numbers each connection
 * and gives it a worker thread. A worker cuts the incoming bytes into requests, records each one,
 * asks the handler for a Reply and writes it, and goes on until the connection is to end. mutex_
 * guards the recorded requests and the worker list, while the stop flag and the connection count
 * are atomic. The destructor sets the flag and joins the threads, so the handler may run on
 * several threads at once and what it refers to must outlive the server.
 */
#pragma once

// A loopback HTTP server for client tests: raw sockets, one thread per
// connection, every request recorded byte for byte, answers scripted by the
// test. Every wait is bounded by the server's stop. A server that cannot
// listen fails the test that made it.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// One platform split for the sockets; the server above it is shared.
#ifdef _WIN32
#include "http_test_socket_windows.hpp"
#else
#include "http_test_socket_posix.hpp"
#endif

namespace quellmor::testing {

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string raw;     // head and body exactly as received
  std::string method;
  std::string target;
  std::string body;
};

// Tests fill this in by position, so the order of the fields matters. With close and hang both
// false the connection stays open for the next request.
struct Reply {
  std::string bytes;                   // written as they are
  std::chrono::milliseconds delay{0};  // before writing
  bool close = false;                  // close the connection after writing
  bool hang = false;                   // then stay silent until the server stops
};

inline Reply silence() {
  return Reply{"", std::chrono::milliseconds(0), false, true};
}

// A complete answer with Content-Length.
inline std::string answer(int status, std::string_view body, std::string_view extraHeaders = "") {
  // Each extra header must bring its own line end, because the blank line follows directly:
  // "Location: next\r\n" is right.
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

class TestHttpServer {
public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    const std::string problem = listenOnLoopback(ipv6);
    if (!problem.empty()) {
      // ASSERT macros return from the function and cannot be used in a constructor, so the failure
      // is only recorded. The object stays usable, with listening() false and no thread started.
      ADD_FAILURE() << "the test server cannot listen: " << problem;
      if (listener_ != loopback::kNoSocket) loopback::closeSocket(listener_);
      listener_ = loopback::kNoSocket;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    // The accepting thread goes first, so no worker can be added after the list is taken.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Workers lock mutex_ to record requests, so joining them while holding it could deadlock.
      // The list is moved out and joined after the lock is released.
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (listener_ != loopback::kNoSocket) loopback::closeSocket(listener_);
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool listening() const { return listener_ != loopback::kNoSocket; }
  int port() const { return port_; }
  std::string hostPort() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  std::string base() const { return "http://" + hostPort(); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

private:
  // Empty when listening; otherwise the call that failed and why.
  std::string listenOnLoopback(bool ipv6) {
    ipv6_ = ipv6;
    if (!sockets_.started) return loopback::lastError("WSAStartup");
    listener_ = loopback::newStreamSocket(ipv6 ? AF_INET6 : AF_INET);
    if (listener_ == loopback::kNoSocket) return loopback::lastError("socket");
    // Zeroed, so the port is 0 and the system picks a free one, which getsockname reads back
    // below.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (ipv6) {
      auto& address = reinterpret_cast<sockaddr_in6&>(storage);
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      length = sizeof address;
    } else {
      auto& address = reinterpret_cast<sockaddr_in&>(storage);
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof address;
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if (::bind(listener_, address, length) != 0) return loopback::lastError("bind");
    if (::listen(listener_, 16) != 0) return loopback::lastError("listen");
    if (::getsockname(listener_, address, &length) != 0) return loopback::lastError("getsockname");
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(storage).sin6_port
                       : reinterpret_cast<sockaddr_in&>(storage).sin_port);
    return "";
  }

  // Waits up to 50 ms for the socket to be readable (or writable).
  static bool ready(loopback::Socket socket, bool write = false) {
    return loopback::ready(socket, write, 50);
  }

  void acceptLoop() {
    while (!stopping_) {
      // Waiting in accept itself would keep the thread from noticing stopping_.
      if (!ready(listener_)) continue;
      const loopback::Socket fd = loopback::acceptConnection(listener_);
      if (fd == loopback::kNoSocket) continue;
      const int number = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Reads one request; false when the peer closed or the server stops.
  bool readRequest(loopback::Socket fd, std::string& pending, ReceivedRequest& request) {
    // pending lasts as long as the connection: bytes beyond this request stay in it for the next
    // call.
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore(fd, pending)) return false;
    }
    const std::size_t bodyLength = contentLength(pending.substr(0, headEnd));
    while (pending.size() < headEnd + 4 + bodyLength) {
      if (!receiveMore(fd, pending)) return false;
    }
    // The 4 is the blank line after the head. A head of 100 bytes with a body of 18 gives 122.
    const std::size_t total = headEnd + 4 + bodyLength;
    request.raw = pending.substr(0, total);
    request.body = pending.substr(headEnd + 4, bodyLength);
    const std::size_t firstSpace = request.raw.find(' ');
    const std::size_t secondSpace = request.raw.find(' ', firstSpace + 1);
    request.method = request.raw.substr(0, firstSpace);
    // In "POST /api HTTP/1.1" the spaces are at 4 and 9, so this takes 4 characters from position
    // 5.
    request.target = request.raw.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    pending.erase(0, total);
    return true;
  }

  bool receiveMore(loopback::Socket fd, std::string& pending) {
    while (!stopping_) {
      if (!ready(fd)) continue;
      char buffer[65536];
      const long got = loopback::receiveSome(fd, buffer, sizeof buffer);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  static std::size_t contentLength(const std::string& head) {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing keeps positions, so the match also fits the original head. The search text is
    // 17 characters long, and stoul skips the space after it. A request without the header counts
    // as having no body.
    const std::size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  bool sendAll(loopback::Socket fd, std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      if (!ready(fd, true)) continue;
      bool retry = false;
      const long sent = loopback::sendSome(fd, bytes, retry);
      if (retry) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Empty input counts as sent, which lets silence() get as far as hanging.
    return bytes.empty();
  }

  void pause(std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void serve(loopback::Socket fd, int number) {
    std::string pending;
    ReceivedRequest request;
    while (readRequest(fd, pending, request)) {
      request.connection = number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so a test that holds the answer finds its request
        // here.
        requests_.push_back(request);
      }
      const Reply reply = handler_(request);
      pause(reply.delay);
      if (!sendAll(fd, reply.bytes)) break;
      if (reply.hang) {
        while (!stopping_) pause(std::chrono::milliseconds(50));
      }
      if (reply.close || reply.hang) break;
    }
    loopback::closeSocket(fd);
  }

  Handler handler_;
  // Constructed before the first socket is opened and destroyed after the destructor has closed
  // the last one.
  loopback::SocketLibrary sockets_;
  loopback::Socket listener_ = loopback::kNoSocket;
  int port_ = 0;
  bool ipv6_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace quellmor::testing
