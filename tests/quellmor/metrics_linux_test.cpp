#include "quellmor/metrics_linux.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulation.hpp"
#include "quellmor/config.hpp"
#include "quellmor/metrics.hpp"
#include "quellmor/metrics_internal.hpp"

namespace quellmor::metrics::linux_proc {
namespace {

// ---------------------------------------------------------------- /proc/stat

TEST(ProcStat, TotalLeavesOutGuestTimeAndIdleIncludesNothingElse) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const auto times = parseProcStat(
      "cpu  100 20 30 400 50 6 7 8 90 10\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 1 2 3\n", 100);
  ASSERT_TRUE(times.ok()) << times.error();
  EXPECT_DOUBLE_EQ(times->total, 6.21);  // 621 ticks: guest 90 and guest_nice 10 left out
  EXPECT_DOUBLE_EQ(times->idle, 4.00);
  EXPECT_DOUBLE_EQ(times->ioWait, 0.50);
}

TEST(ProcStat, AcceptsTheShorterLinesOfOlderKernels) {
  const auto four = parseProcStat("cpu 10 0 10 80\n", 100);
  ASSERT_TRUE(four.ok()) << four.error();
  EXPECT_DOUBLE_EQ(four->total, 1.0);
  EXPECT_DOUBLE_EQ(four->ioWait, 0.0);
  const auto seven = parseProcStat("cpu 10 0 10 70 5 3 2\n", 100);
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_DOUBLE_EQ(seven->total, 1.0);
  EXPECT_DOUBLE_EQ(seven->ioWait, 0.05);
}

TEST(ProcStat, RefusesMalformedAggregateLines) {
  const char* cases[] = {
      "",
      "cpu0 1 2 3 4 5 6 7 8 0 0\n",                    // no aggregate line first
      "intr 1 2 3\ncpu 1 2 3 4\n",                     // aggregate line not first
      "cpu 1 2 3\n",                                   // too short
      "cpu 1 2 x 4 5 6 7 8 0 0\n",                     // not a number
      "cpu 1 2 -3 4 5 6 7 8 0 0\n",                    // negative
      "cpu 1 2 3 4 5 6 7 99999999999999999999 0 0\n",  // beyond 64 bits
      "cpu: 1 2 3 4 5 6 7 8 0 0\n",
  };
  for (const char* text : cases) EXPECT_FALSE(parseProcStat(text, 100).ok()) << text;
}

// ------------------------------------------------------------- /proc/meminfo

TEST(MemInfo, UsesMemAvailable) {
  const auto percent = parseMemInfo(
      "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    4000000 kB\n"
      "Buffers:          100000 kB\nCached:          2000000 kB\n");
  ASSERT_TRUE(percent.ok()) << percent.error();
  EXPECT_DOUBLE_EQ(*percent, 75.0);
}

TEST(MemInfo, DerivesAvailableMemoryOnKernelsWithoutMemAvailable) {
  const auto percent = parseMemInfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nBuffers:          50 kB\n"
      "Cached:          150 kB\nSwapCached:       999 kB\n");
  ASSERT_TRUE(percent.ok()) << percent.error();
  EXPECT_DOUBLE_EQ(*percent, 70.0);  // SwapCached is not Cached
}

TEST(MemInfo, FailsWithoutTheFiguresItNeeds) {
  const char* cases[] = {
      "",
      "MemFree: 100 kB\nMemAvailable: 100 kB\n",
      "MemTotal: 0 kB\nMemAvailable: 0 kB\n",
      "MemTotal: 1000 kB\nMemFree: 100 kB\nCached: 100 kB\n",  // no Buffers
      "MemTotal: lots kB\nMemAvailable: 100 kB\n",
  };
  for (const char* text : cases) EXPECT_FALSE(parseMemInfo(text).ok()) << text;
}

// ------------------------------------------------------------- /proc/net/dev

constexpr const char* kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

TEST(NetDev, SumsEveryInterfaceIncludingLoopbackAndDownOnes) {
  const std::string text = std::string(kNetDevHeader) +
                           "    lo:    3267      29    0    0    0     0          0         0     "
                           "3267      29    0    0    0     0       0          0\n"
                           "  eth0: 1000000 900 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
                           // a down interface keeps its counters; no space after the colon
                           "tunl0:5 0 0 0 0 0 0 0 7 0 0 0 0 0 0 0\n";
  const auto totals = parseNetDev(text);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_EQ(totals->bytesIn, 3267u + 1000000u + 5u);
  EXPECT_EQ(totals->bytesOut, 3267u + 2000u + 7u);
}

TEST(NetDev, SumsWrapAroundAt64Bits) {
  const std::string text = std::string(kNetDevHeader) +
                           "a: 18446744073709551615 0 0 0 0 0 0 0 10 0 0 0 0 0 0 0\n"
                           "b: 3 0 0 0 0 0 0 0 18446744073709551610 0 0 0 0 0 0 0\n";
  const auto totals = parseNetDev(text);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_EQ(totals->bytesIn, 2u);
  EXPECT_EQ(totals->bytesOut, 4u);
}

TEST(NetDev, NoInterfacesIsAMeasuredZero) {
  const auto totals = parseNetDev(kNetDevHeader);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_EQ(totals->bytesIn, 0u);
  EXPECT_EQ(totals->bytesOut, 0u);
}

TEST(NetDev, OneMalformedInterfaceLineFailsTheWholeSum) {
  const char* badLines[] = {
      "eth1 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n",                      // no colon
      "   : 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n",                      // no name
      "eth1: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0\n",                       // a column short
      "eth1: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0\n",                   // a column too many
      "eth1: 1 0 0 0 0 0 0 0 x 0 0 0 0 0 0 0\n",                     // not a number
      "eth1: 18446744073709551616 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n",  // beyond 64 bits
  };
  for (const char* bad : badLines) {
    const std::string text = std::string(kNetDevHeader) +
                             "lo: 10 0 0 0 0 0 0 0 10 0 0 0 0 0 0 0\n" + bad +
                             "eth0: 10 0 0 0 0 0 0 0 10 0 0 0 0 0 0 0\n";
    EXPECT_FALSE(parseNetDev(text).ok()) << bad;
  }
}

// ------------------------------------------------------------ /proc/net/tcp

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

std::string tcpLine(const char* local, const char* remote, const char* state) {
  return std::string("   7: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 20 4 "
         "30 10 -1\n";
}

TEST(ProcNetTcp, CountsOnlyEstablishedEntriesOnTheProxyPorts) {
  const std::string text =
      std::string(kTcpHeader) +
      tcpLine("0100007F:0438", "00000000:0000", "0A") +  // listening on 1080
      tcpLine("0100007F:0C38", "00000000:0000", "0A") +  // listening on 3128
      tcpLine("0100007F:0438", "0100007F:D431", "01") +  // accepted on 1080: counts
      tcpLine("0100007F:0C38", "0100007F:D432", "01") +  // accepted on 3128: counts
      tcpLine("0100007F:0438", "0100007F:1F90", "01") +  // from 1080 to 8080: counts
      tcpLine("0100007F:D433", "0100007F:0C38", "01") +  // to remote 3128
      tcpLine("0100007F:0439", "0100007F:D434", "01") +  // 1081
      tcpLine("0100007F:0C39", "0100007F:D435", "01") +  // 3129
      tcpLine("0100007F:1F90", "0100007F:D436", "01") +  // 8080
      tcpLine("0100007F:0C38", "0100007F:D437", "08") +  // CLOSE_WAIT
      tcpLine("0100007F:0438", "0100007F:D438", "06") +  // TIME_WAIT
      tcpLine("0100007F:0438", "0100007F:D439", "02");   // SYN_SENT
  const auto count = countProcNetTcpText(text);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 3);
}

TEST(ProcNetTcp, ReadsIpv6Entries) {
  const std::string text = std::string(kTcpHeader) +
                           tcpLine("00000000000000000000000001000000:0438",
                                   "00000000000000000000000001000000:C350", "01") +
                           tcpLine("0000000000000000FFFF00000100007F:0C38",
                                   "0000000000000000FFFF00000100007F:C351", "01") +
                           tcpLine("00000000000000000000000001000000:0C38",
                                   "00000000000000000000000000000000:0000", "0A");
  const auto count = countProcNetTcpText(text);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 2);
}

TEST(ProcNetTcp, AnEntryRepeatedAtAResumePointCountsOnce) {
  const std::string accepted = tcpLine("0100007F:0438", "0100007F:D431", "01");
  const std::string other = tcpLine("0100007F:0C38", "0A000001:D431", "01");
  const std::string noise = tcpLine("0100007F:1F90", "0100007F:D436", "01");
  const std::string text =
      std::string(kTcpHeader) + accepted + other + noise + other + noise + accepted + noise;
  const auto count = countProcNetTcpText(text);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 2);
}

TEST(ProcNetTcp, DistinctConnectionsBeyondTheWindowAllCount) {
  // More distinct matching entries than the de-duplication window holds.
  std::string text = kTcpHeader;
  const int entries = static_cast<int>(RecentPairs::kWindow) + 500;
  char remote[16];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(remote, sizeof(remote), "%08X:%04X", 0x0A000000 + i / 60000, i % 60000 + 1);
    text += tcpLine("0100007F:0438", remote, "01");
  }
  const auto count = countProcNetTcpText(text);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, entries);
}

TEST(ProcNetTcp, AMalformedEntryFailsTheTable) {
  const char* badLines[] = {
      "   7 0100007F:0438 0100007F:D431 01 0\n",   // slot without colon
      "   7: 0100007F0438 0100007F:D431 01 0\n",   // endpoint without colon
      "   7: 0100007F:438 0100007F:D431 01 0\n",   // short port
      "   7: 0100007F:04G8 0100007F:D431 01 0\n",  // not hex
      "   7: 100007F:0438 0100007F:D431 01 0\n",   // short address
      "   7: 0100007F:0438 0100007F:D431 1 0\n",   // short state
      "   7: 0100007F:0438 0100007F:D431\n",       // no state
  };
  for (const char* bad : badLines) {
    const std::string text =
        std::string(kTcpHeader) + tcpLine("0100007F:0438", "0100007F:D431", "01") + bad;
    EXPECT_FALSE(countProcNetTcpText(text).ok()) << bad;
  }
}

// ------------------------------------------------------ real sockets, kernel

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

private:
  int fd_ = -1;
};

struct Endpoint {
  int family;
  std::uint16_t port;  // 0: any
};

sockaddr_storage loopback(Endpoint endpoint, socklen_t& length) {
  sockaddr_storage storage{};
  if (endpoint.family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

Fd boundSocket(Endpoint endpoint, int& error) {
  Fd fd(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (endpoint.family == AF_INET6)
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  socklen_t length;
  const auto address = loopback(endpoint, length);
  error = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
  return fd;
}

std::uint16_t localPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

void setReceiveLimit(int fd) {
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// Waits (bounded) for the peer's FIN: the socket is then in CLOSE_WAIT.
bool readsEndOfStream(int fd) {
  setReceiveLimit(fd);
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// Real sockets on the proxy ports, in every state the count must tell apart.
class ProxySockets {
public:
  // Opens everything; returns a reason when a port this needs is taken.
  std::optional<std::string> open() {
    // Accepted connections on both ports, over IPv4 and IPv6.
    for (Endpoint endpoint :
         {Endpoint{AF_INET, 3128}, Endpoint{AF_INET6, 3128}, Endpoint{AF_INET6, 1080}}) {
      if (auto busy = listenOn(endpoint)) return busy;
      acceptedFrom(endpoint);
    }
    // The node's own connection from local port 1080 (IPv4: the 1080
    // listener is IPv6 only) to some other port.
    Endpoint other{AF_INET, 0};
    if (auto busy = listenOn(other)) return busy;
    other.port = localPort(listeners_.back().get());
    int error;
    Fd client = boundSocket({AF_INET, 1080}, error);
    if (error) return "127.0.0.1:1080 is in use on this machine";
    connectTo(client, other);
    keep(std::move(client));
    keep(acceptOn(listeners_.back()));
    // Established, but on ports that do not count.
    for (std::uint16_t port : {1081, 3129, 8080}) {
      if (listenOn({AF_INET6, port})) continue;  // taken by someone else: nothing of ours there
      acceptedFrom({AF_INET6, port});
    }
    // CLOSE_WAIT on 3128: the client closes, the accepted end sees it and stays.
    {
      Fd client = connectClient({AF_INET, 3128});
      Fd accepted = acceptOn(listeners_[0]);
      client.reset();
      if (!readsEndOfStream(accepted.get())) return "no end of stream within 5 s";
      keep(std::move(accepted));
    }
    // TIME_WAIT on 1080: the accepted end closes first.
    {
      Fd client = connectClient({AF_INET6, 1080});
      Fd accepted = acceptOn(listeners_[2]);
      accepted.reset();
      if (!readsEndOfStream(client.get())) return "no end of stream within 5 s";
    }
    return std::nullopt;
  }

  static constexpr std::int64_t kCountedIpv4 = 2;  // accepted on 3128, from 1080
  static constexpr std::int64_t kCountedIpv6 = 2;  // accepted on 3128 and 1080

private:
  std::optional<std::string> listenOn(Endpoint endpoint) {
    int error;
    Fd fd = boundSocket(endpoint, error);
    if (error == EADDRINUSE) {
      return std::string(endpoint.family == AF_INET ? "127.0.0.1" : "[::1]") + ":" +
             std::to_string(endpoint.port) + " is in use on this machine";
    }
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    listeners_.push_back(std::move(fd));
    return std::nullopt;
  }

  void connectTo(const Fd& client, Endpoint endpoint) {
    socklen_t length;
    const auto address = loopback(endpoint, length);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
        << std::strerror(errno);
  }

  Fd connectClient(Endpoint endpoint) {
    Fd client(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connectTo(client, endpoint);
    return client;
  }

  Fd acceptOn(const Fd& listener) {
    setReceiveLimit(listener.get());  // bounds accept too
    Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(accepted.get(), 0) << std::strerror(errno);
    return accepted;
  }

  void acceptedFrom(Endpoint endpoint) {
    keep(connectClient(endpoint));
    keep(acceptOn(listeners_.back()));
  }

  void keep(Fd fd) { open_.push_back(std::move(fd)); }

  std::vector<Fd> listeners_;
  std::vector<Fd> open_;
};

struct Path {
  const char* name;
  std::function<Result<std::int64_t>(AddressFamily)> count;
};

class ProxyConnections : public testing::TestWithParam<Path> {
protected:
  struct Counts {
    std::int64_t ipv4 = 0;
    std::int64_t ipv6 = 0;
  };

  std::optional<Counts> countBoth() {
    const auto ipv4 = GetParam().count(AddressFamily::IPv4);
    const auto ipv6 = GetParam().count(AddressFamily::IPv6);
    if (!ipv4.ok() || !ipv6.ok()) {
      ADD_FAILURE() << (ipv4.ok() ? ipv6.error() : ipv4.error());
      return std::nullopt;
    }
    return Counts{*ipv4, *ipv6};
  }
};

TEST_P(ProxyConnections, CountsExactlyTheEstablishedOnesOnTheProxyPorts) {
  if (std::string_view(GetParam().name) == "sock_diag") {
    if (const auto probe = netlink::countByNetlink(AddressFamily::IPv4); !probe.ok()) {
      if (const auto emulator = emulation::emulatorName()) {
        GTEST_SKIP() << "expected under " << *emulator << ": qemu-user refuses netlink sock_diag ("
                     << probe.error()
                     << "), so the agent counts from the /proc fallback, which the proc and "
                        "chosen cases test here";
      }
      GTEST_SKIP() << "this kernel offers no sock_diag: " << probe.error();
    }
  }
  // Other tests on this machine may hold connections on these ports: compare
  // with the counts from before our sockets exist, and check that theirs did
  // not change meanwhile.
  const auto before = countBoth();
  ASSERT_TRUE(before.has_value());
  {
    ProxySockets sockets;
    if (const auto busy = sockets.open()) GTEST_SKIP() << *busy;
    ASSERT_FALSE(HasFatalFailure());
    const auto during = countBoth();
    ASSERT_TRUE(during.has_value());
    EXPECT_EQ(during->ipv4 - before->ipv4, ProxySockets::kCountedIpv4);
    EXPECT_EQ(during->ipv6 - before->ipv6, ProxySockets::kCountedIpv6);
  }
  const auto after = countBoth();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->ipv4, before->ipv4) << "connections of others changed while the test ran";
  EXPECT_EQ(after->ipv6, before->ipv6) << "connections of others changed while the test ran";
}

INSTANTIATE_TEST_SUITE_P(EachPath, ProxyConnections,
                         testing::Values(Path{"sock_diag", netlink::countByNetlink},
                                         Path{"proc", countByProcNet},
                                         Path{"chosen", countProxyConnections}),
                         [](const testing::TestParamInfo<Path>& info) { return info.param.name; });

TEST(Traffic, CountsLoopbackTraffic) {
  const auto before = readTraffic();
  ASSERT_TRUE(before.ok()) << before.error();
  int error;
  Fd listener = boundSocket({AF_INET, 0}, error);
  ASSERT_EQ(error, 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length;
  const auto address = loopback({AF_INET, localPort(listener.get())}, length);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  setReceiveLimit(accepted.get());
  constexpr std::size_t kBytes = 256 * 1024;
  const std::vector<char> payload(kBytes, 'x');
  std::vector<char> sink(kBytes);
  std::size_t received = 0;
  for (std::size_t sent = 0; sent < kBytes;) {
    const auto n = ::send(client.get(), payload.data() + sent, kBytes - sent, 0);
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
    while (received < sent) {
      const auto r = ::recv(accepted.get(), sink.data(), kBytes, 0);
      ASSERT_GT(r, 0);
      received += static_cast<std::size_t>(r);
    }
  }
  const auto after = readTraffic();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_GE(after->bytesIn - before->bytesIn, kBytes);
  EXPECT_GE(after->bytesOut - before->bytesOut, kBytes);
}

TEST(Sample, TakesEveryMeasureInRange) {
  const auto trafficBefore = readTraffic();
  ASSERT_TRUE(trafficBefore.ok()) << trafficBefore.error();
  const Metrics sample = collectMetrics("http://[bad");
  EXPECT_GE(sample.CPUUsage, 0);
  EXPECT_LE(sample.CPUUsage, 100);
  EXPECT_GT(sample.MemUsage, 0);  // this very process uses memory
  EXPECT_LE(sample.MemUsage, 100);
  EXPECT_GE(sample.Connections, 0);
  // Running totals only grow: a failed read would have given 0.
  EXPECT_GE(static_cast<std::uint64_t>(sample.BytesIn), trafficBefore->bytesIn);
  EXPECT_GE(static_cast<std::uint64_t>(sample.BytesOut), trafficBefore->bytesOut);
  EXPECT_EQ(sample.LatencyMs, -1);
}

}  // namespace
}  // namespace quellmor::metrics::linux_proc
