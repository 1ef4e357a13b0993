#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/metrics_probe_posix.hpp"
#include "thread_refusal.hpp"
#include "wait_until.hpp"

namespace quellmor::metrics {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A loopback listener on a free port, closed at the end of its scope.
class Listener {
public:
  explicit Listener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*v4);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      length = sizeof(*v6);
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string port() const { return std::to_string(port_); }

private:
  int fd_;
  std::uint16_t port_ = 0;
};

// "localhost" is the machine's name service's to answer: a machine without
// an /etc/hosts (a fresh Debian root until netbase is installed) asks DNS,
// which may know no such name.
bool localhostIsIpv4Loopback() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  bool loopback = false;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
    loopback = loopback || v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  ::freeaddrinfo(found);
  return loopback;
}

TEST(Latency, ALocalListenerGivesAMeasuredValue) {
  Listener v4(AF_INET);
  Listener v6(AF_INET6);
  for (const std::string& url :
       {"http://127.0.0.1:" + v4.port(), "HTTPS://127.0.0.1:" + v4.port() + "/api",
        "http://[::1]:" + v6.port()}) {
    const auto latency = measureLatency(url);
    EXPECT_GE(latency, 0) << url;
    EXPECT_LT(latency, 3000) << url;
  }
  // By name, when the machine resolves the name to the listener's address;
  // otherwise the probe has nothing to connect to and must say so.
  const std::string byName = "http://localhost:" + v4.port();
  const bool resolvable = localhostIsIpv4Loopback();
  const auto latency = measureLatency(byName);
  if (resolvable) {
    EXPECT_GE(latency, 0) << byName;
    EXPECT_LT(latency, 3000) << byName;
  } else {
    std::printf("note: localhost is not 127.0.0.1 on this machine (no /etc/hosts entry)\n");
    EXPECT_EQ(latency, -1) << byName;
  }
}

TEST(Latency, AClosedPortGivesMinusOne) {
  Listener listener(AF_INET);
  const std::string url = "http://127.0.0.1:" + listener.port();
  listener.close();
  EXPECT_EQ(measureLatency(url), -1);
}

// The sampler takes a refused resolver thread as a failed probe, however
// reachable the control center is.
TEST(Latency, ARefusedResolverThreadGivesMinusOne) {
  Listener listener(AF_INET);
  const std::string url = "http://127.0.0.1:" + listener.port();
  const struct {
    const char* name;
    ThreadStarter starter;
    bool measured;
  } cases[] = {{"started", systemThreadStarter, true}, {"refused", testing::refuseThread, false}};
  for (const auto& c : cases) {
    const ScopedThreadStarter starter(c.starter);
    const auto latency = measureLatency(url);
    EXPECT_TRUE(c.measured ? latency >= 0 : latency == -1) << c.name << ": " << latency;
  }
}

TEST(Latency, AnUnparsableUrlGivesMinusOneWithoutConnecting) {
  for (const char* url : {"http://[::1", "http://exa mple.com", "http://host:99x/"}) {
    const auto start = Clock::now();
    EXPECT_EQ(measureLatency(url), -1) << url;
    // Nothing was attempted, so nothing waited for the connect limit.
    EXPECT_LT(Clock::now() - start, milliseconds(1000)) << url;
  }
}

TEST(LatencyTarget, AppliesTheUrlRules) {
  const struct {
    const char* url;
    const char* host;
    const char* port;
  } cases[] = {
      {"https://control.example", "control.example", "443"},
      {"HTTPS://control.example/base", "control.example", "443"},
      {"http://control.example", "control.example", "80"},
      {"ws://control.example", "control.example", "80"},
      {"https://control.example:8443/", "control.example", "8443"},
      {"https://node:secret@control.example", "control.example", "443"},
      {"http://[2001:db8::7]", "2001:db8::7", "80"},
      {"https://[2001:db8::7]:9000", "2001:db8::7", "9000"},
      {"control.example", "", "80"},  // no scheme, no slashes: no host part at all
      {"https://control.example:/", "control.example", "443"},
  };
  for (const auto& c : cases) {
    const auto target = latencyTarget(c.url);
    ASSERT_TRUE(target.ok()) << c.url << ": " << target.error();
    EXPECT_EQ(target->host, c.host) << c.url;
    EXPECT_EQ(target->port, c.port) << c.url;
  }
  for (const char* bad :
       {"http://[::1", "http://control.example:65536", "http://control.example:99999999999"}) {
    EXPECT_FALSE(latencyTarget(bad).ok()) << bad;
  }
}

TEST(ConnectWithin, AnEmptyHostMeansTheLocalMachine) {
  Listener listener(AF_INET);
  EXPECT_TRUE(connectWithin({"", listener.port()}, std::chrono::seconds(2)).ok());
  listener.close();
  EXPECT_FALSE(connectWithin({"", listener.port()}, std::chrono::seconds(2)).ok());
}

TEST(ConnectWithin, TheLimitCoversNameResolution) {
  // A resolver stuck far beyond the limit: the probe must give up at the
  // limit and leave the resolver behind, not wait for it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  const posix::Resolver stuck =
      [release](const std::string&,
                const std::string&) -> Result<std::vector<posix::SocketAddress>> {
    testing::waitUntil([&] { return release->load(); }, std::chrono::seconds(5));
    return failure("released");
  };
  const auto start = Clock::now();
  const auto status = posix::connectWithin({"control.example", "443"}, milliseconds(200), stuck);
  const auto elapsed = Clock::now() - start;
  *release = true;
  EXPECT_FALSE(status.ok());
  EXPECT_LT(elapsed, milliseconds(2000));
  EXPECT_GE(elapsed, milliseconds(200));
}

TEST(ConnectWithin, TriesTheAddressesInOrderUntilOneConnects) {
  Listener listener(AF_INET);
  Listener closed(AF_INET);
  const auto closedAddress = posix::resolveWithGetaddrinfo("127.0.0.1", closed.port());
  const auto openAddress = posix::resolveWithGetaddrinfo("127.0.0.1", listener.port());
  ASSERT_TRUE(closedAddress.ok() && openAddress.ok());
  closed.close();
  int calls = 0;
  const posix::Resolver both =
      [&](const std::string& host,
          const std::string& port) -> Result<std::vector<posix::SocketAddress>> {
    ++calls;
    EXPECT_EQ(host, "control.example");
    EXPECT_EQ(port, "8443");
    return std::vector{closedAddress->front(), openAddress->front()};
  };
  EXPECT_TRUE(posix::connectWithin({"control.example", "8443"}, milliseconds(2000), both).ok());
  EXPECT_EQ(calls, 1);
  const posix::Resolver onlyClosed =
      [&](const std::string&, const std::string&) -> Result<std::vector<posix::SocketAddress>> {
    return *closedAddress;
  };
  EXPECT_FALSE(
      posix::connectWithin({"control.example", "8443"}, milliseconds(2000), onlyClosed).ok());
}

}  // namespace
}  // namespace quellmor::metrics
