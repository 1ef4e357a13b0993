#pragma once

// A loopback HTTP server for client tests: raw sockets, one thread per
// connection, every request recorded byte for byte, answers scripted by the
// test. Every wait is bounded by the server's stop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace quellmor::testing {

struct ReceivedRequest {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::string raw;     // head and body exactly as received
  std::string method;
  std::string target;
  std::string body;
};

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
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

class TestHttpServer {
public:
  using Handler = std::function<Reply(const ReceivedRequest&)>;

  explicit TestHttpServer(Handler handler, bool ipv6 = false) : handler_(std::move(handler)) {
    listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return;
    if (!bindLoopback(ipv6) || ::listen(listenFd_, 16) != 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      return;
    }
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestHttpServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (listenFd_ >= 0) ::close(listenFd_);
  }

  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string hostPort() const { return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_); }
  std::string base() const { return "http://" + hostPort(); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }

private:
  bool bindLoopback(bool ipv6) {
    ipv6_ = ipv6;
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return false;
      }
      socklen_t length = sizeof address;
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin6_port);
      return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    return true;
  }

  // Waits up to 50 ms for `events` on `fd`.
  static bool ready(int fd, short events) {
    pollfd entry{fd, events, 0};
    return ::poll(&entry, 1, 50) > 0;
  }

  void acceptLoop() {
    while (!stopping_) {
      if (!ready(listenFd_, POLLIN)) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int number = ++connections_;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Reads one request; false when the peer closed or the server stops.
  bool readRequest(int fd, std::string& pending, ReceivedRequest& request) {
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore(fd, pending)) return false;
    }
    const std::size_t bodyLength = contentLength(pending.substr(0, headEnd));
    while (pending.size() < headEnd + 4 + bodyLength) {
      if (!receiveMore(fd, pending)) return false;
    }
    const std::size_t total = headEnd + 4 + bodyLength;
    request.raw = pending.substr(0, total);
    request.body = pending.substr(headEnd + 4, bodyLength);
    const std::size_t firstSpace = request.raw.find(' ');
    const std::size_t secondSpace = request.raw.find(' ', firstSpace + 1);
    request.method = request.raw.substr(0, firstSpace);
    request.target = request.raw.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    pending.erase(0, total);
    return true;
  }

  bool receiveMore(int fd, std::string& pending) {
    while (!stopping_) {
      if (!ready(fd, POLLIN)) continue;
      char buffer[65536];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    return false;
  }

  static std::size_t contentLength(const std::string& head) {
    std::string lowered = head;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lowered.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 17));
  }

  bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty() && !stopping_) {
      if (!ready(fd, POLLOUT)) continue;
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
  }

  void pause(std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void serve(int fd, int number) {
    std::string pending;
    ReceivedRequest request;
    while (readRequest(fd, pending, request)) {
      request.connection = number;
      {
        std::lock_guard<std::mutex> lock(mutex_);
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
    ::close(fd);
  }

  Handler handler_;
  int listenFd_ = -1;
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
