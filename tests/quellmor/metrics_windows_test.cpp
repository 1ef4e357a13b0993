/*
 * Tests the Windows metrics in two layers. The first feeds made-up states, file times, TCP tables
 * and interface counters to the conversion functions, so exact results can be checked. The second
 * reads the running system and opens loopback sockets of its own, comparing readings before and
 * after, because other processes also change the numbers. Tests that open sockets use the Winsock
 * fixture, which starts the library before they run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/metrics_windows.hpp"
#include "wait_until.hpp"

namespace quellmor::metrics {
namespace {

// Both conditions must hold, and the state text is compared exactly: lower-case "established"
// doesn't count.
TEST(ProxyConnection, OnlyEstablishedOnTheTwoProxyPorts) {
  const struct {
    std::string_view status;
    std::uint16_t port;
    bool counts;
  } cases[] = {
      {"ESTABLISHED", 1080, true},  {"ESTABLISHED", 3128, true},
      {"ESTABLISHED", 1081, false}, {"ESTABLISHED", 3129, false},
      {"ESTABLISHED", 8080, false}, {"ESTABLISHED", 0, false},
      {"LISTEN", 1080, false},      {"CLOSE_WAIT", 3128, false},
      {"TIME_WAIT", 1080, false},   {"", 3128, false},
      {"established", 1080, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::countsAsProxyConnection(c.status, c.port), c.counts)
        << c.status << " " << c.port;
  }
}

// The known states run from 1 to 12. Numbers just outside give an empty text, which
// countsAsProxyConnection doesn't count.
TEST(TcpStateText, NamesTheWindowsStateNumbers) {
  EXPECT_EQ(windows::tcpStateText(1), "CLOSED");
  EXPECT_EQ(windows::tcpStateText(2), "LISTEN");
  EXPECT_EQ(windows::tcpStateText(5), "ESTABLISHED");
  EXPECT_EQ(windows::tcpStateText(8), "CLOSE_WAIT");
  EXPECT_EQ(windows::tcpStateText(11), "TIME_WAIT");
  EXPECT_EQ(windows::tcpStateText(12), "DELETE");
  EXPECT_EQ(windows::tcpStateText(0), "");
  EXPECT_EQ(windows::tcpStateText(13), "");
}

using windows::InterfaceCounters;

// FILETIME stores its low half first, so the arguments change places here.
FILETIME fileTime(DWORD high, DWORD low) {
  return FILETIME{low, high};
}

// One step of the high half is 2^32 units of 100 ns, that is 429.4967296 seconds; treating the
// halves as separate numbers would lose it.
TEST(FileTimeSeconds, CombinesBothHalvesOfHundredNanosecondUnits) {
  EXPECT_DOUBLE_EQ(windows::secondsOf(fileTime(0, 10000000)), 1.0);
  EXPECT_DOUBLE_EQ(windows::secondsOf(fileTime(1, 0)), 429.4967296);
  EXPECT_DOUBLE_EQ(windows::secondsOf(fileTime(2, 5)), 2 * 429.4967296 + 5e-7);
}

// Total is kernel plus user time. Adding idle time again would give 30 seconds and understate the
// load.
TEST(ProcessorTimes, KernelTimeAlreadyHoldsTheIdleTime) {
  // 10 s idle, 14 s kernel (idle included), 6 s user: 20 s in all, 10 busy.
  const ProcessorTimes times = windows::processorTimesFrom(
      fileTime(0, 100000000), fileTime(0, 140000000), fileTime(0, 60000000));
  EXPECT_DOUBLE_EQ(times.total, 20.0);
  EXPECT_DOUBLE_EQ(times.idle, 10.0);
  EXPECT_DOUBLE_EQ(times.ioWait, 0.0);
}

// A table function that needs a bigger buffer on each of its first calls,
// as a table that grows between the size query and the read does.
struct GrowingTable {
  std::vector<ULONG> sizes;  // the size each call demands, the last one fits
  std::vector<ULONG> offered;

  DWORD operator()(void* buffer, ULONG* size) {
    // A null buffer is recorded as 0, whatever size came with it, so the size query can be told
    // from the reads.
    offered.push_back(buffer == nullptr ? 0 : *size);
    // The call was recorded just above, so the first call uses sizes[0]; calls beyond the list
    // keep using its last size.
    const ULONG needed = sizes[std::min(offered.size(), sizes.size()) - 1];
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memset(buffer, 0x5a, needed);
    return NO_ERROR;
  }
};

// The query learns 64, the read with 64 is told 96, and the read with 96 fits. std::ref keeps the
// calls recorded in this table rather than in a copy.
TEST(GrowingTableRead, AsksAgainWithTheNewSizeUntilTheTableFits) {
  GrowingTable table{{64, 96, 96}, {}};
  const auto read = windows::readGrowingTable(std::ref(table));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 96u);
  EXPECT_THAT(table.offered, ::testing::ElementsAre(0u, 64u, 96u));
}

// Only ERROR_INSUFFICIENT_BUFFER is a reason to ask again; with another error a repeat would not
// help, so one call must be enough.
TEST(GrowingTableRead, AnyOtherErrorMeansTheTableCannotBeRead) {
  int calls = 0;
  const auto read = windows::readGrowingTable([&](void*, ULONG*) {
    ++calls;
    return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  });
  EXPECT_FALSE(read);
  EXPECT_EQ(calls, 1);
}

struct TcpRow {
  DWORD state;
  std::uint16_t localPort;  // host order
};

// The filled high half catches code that converts or compares the whole 32-bit field instead of
// its low 16 bits.
std::uint32_t portField(std::uint16_t port) {
  // Network order in the low half; the high half is left over and ignored.
  return 0xabcd0000u | htons(port);
}

// A table as GetExtendedTcpTable fills it: the row count, then the rows.
template <typename Table, typename Row>
std::vector<std::byte> tcpTable(const std::vector<TcpRow>& rows, std::uint16_t remotePort) {
  // Rows start at the offset of the table member, not right behind the count by assumption, so
  // alignment padding in either family's layout is respected.
  std::vector<std::byte> table(offsetof(Table, table) + rows.size() * sizeof(Row));
  const DWORD count = static_cast<DWORD>(rows.size());
  std::memcpy(table.data(), &count, sizeof count);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row row{};
    row.dwState = rows[i].state;
    row.dwLocalPort = portField(rows[i].localPort);
    row.dwRemotePort = htons(remotePort);
    // The vector holds plain bytes, so each row is built apart and copied to its place.
    std::memcpy(table.data() + offsetof(Table, table) + i * sizeof row, &row, sizeof row);
  }
  return table;
}

// The remote port is a proxy port in every row. Code that looked at the wrong end would count all
// 7 established rows of kMixedRows instead of 3.
std::vector<std::byte> ipv4Table(const std::vector<TcpRow>& rows) {
  return tcpTable<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(rows, 3128);
}

std::vector<std::byte> ipv6Table(const std::vector<TcpRow>& rows) {
  return tcpTable<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(rows, 1080);
}

constexpr DWORD kListen = 2;
constexpr DWORD kEstablished = 5;
constexpr DWORD kCloseWait = 8;
constexpr DWORD kTimeWait = 11;

// Three rows count: one established on 3128 and two on 1080. The others have the wrong state, the
// wrong port or, with 99, a state number that has no name.
const std::vector<TcpRow> kMixedRows = {
    {kListen, 3128},      {kListen, 1080},      {kEstablished, 3128},  {kEstablished, 1080},
    {kEstablished, 1080}, {kCloseWait, 3128},   {kTimeWait, 1080},     {kEstablished, 1081},
    {kEstablished, 3129}, {kEstablished, 8080}, {kEstablished, 50000}, {99, 3128}};

TEST(TcpTableRows, CountEstablishedRowsOnTheProxyPortsInBothFamilies) {
  const auto v4 = ipv4Table(kMixedRows);
  const auto v6 = ipv6Table(kMixedRows);
  EXPECT_EQ(windows::countProxyRows(v4, AddressFamily::IPv4).value(), 3);
  EXPECT_EQ(windows::countProxyRows(v6, AddressFamily::IPv6).value(), 3);
}

TEST(TcpTableRows, AnEmptyTableCountsNothing) {
  EXPECT_EQ(windows::countProxyRows(ipv4Table({}), AddressFamily::IPv4).value(), 0);
}

// The count still says two rows while the last one lacks a byte. The second buffer, of 2 bytes,
// can't even hold the count. Both must be refused before a row is read past the end.
TEST(TcpTableRows, ATableShorterThanItsRowCountIsRefused) {
  auto table = ipv4Table({{kEstablished, 3128}, {kEstablished, 3128}});
  table.resize(table.size() - 1);
  EXPECT_FALSE(windows::countProxyRows(table, AddressFamily::IPv4));
  EXPECT_FALSE(windows::countProxyRows(std::vector<std::byte>(2), AddressFamily::IPv6));
}

// Interfaces 1 and 7 report 10 and 70 bytes in, 100 and 700 out; the 1 out of interface 9 makes
// 801.
TEST(TrafficSum, AddsEveryInterfaceAndWrapsAt64Bits) {
  const auto totals = windows::sumTraffic({1, 7, 9}, [](ULONG index) {
    if (index == 9) {
      return Result<InterfaceCounters>(
          InterfaceCounters{std::numeric_limits<std::uint64_t>::max(), 1});
    }
    return Result<InterfaceCounters>(InterfaceCounters{index * 10, index * 100});
  });
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->bytesIn, 79u);  // 10 + 70 + (2^64 - 1), modulo 2^64
  EXPECT_EQ(totals->bytesOut, 801u);
}

// Leaving out the unreadable interface would give a sum that is too low but looks valid, and it
// would jump once the interface could be read again.
TEST(TrafficSum, OneUnreadableInterfaceFailsTheWholeSum) {
  const auto totals = windows::sumTraffic({1, 2, 3}, [](ULONG index) {
    if (index == 2) return Result<InterfaceCounters>(failure("GetIfEntry2: gone"));
    return Result<InterfaceCounters>(InterfaceCounters{5, 5});
  });
  EXPECT_FALSE(totals);
}

// The reader would fail if it were called, so success also proves that it isn't asked.
TEST(TrafficSum, NoInterfacesIsAMeasuredZero) {
  const auto totals = windows::sumTraffic(
      {}, [](ULONG) { return Result<InterfaceCounters>(failure("never asked")); });
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->bytesIn, 0u);
  EXPECT_EQ(totals->bytesOut, 0u);
}

// ----- against the running system -----

class Winsock : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
};

// SOCKET is an integer handle, not a pointer, so unique_ptr owns a heap copy of it. The deleter
// therefore has two things to release: the handle, if valid, and the copy.
struct Closer {
  void operator()(SOCKET* socket) const {
    if (*socket != INVALID_SOCKET) closesocket(*socket);
    delete socket;
  }
};
using OwnedSocket = std::unique_ptr<SOCKET, Closer>;

// The pointer returned is never null, even for INVALID_SOCKET; whoever needs a working socket has
// to look at the value as well.
OwnedSocket own(SOCKET socket) {
  return OwnedSocket(new SOCKET(socket));
}

// A loopback listener on `port` (0: any free port); null when the port is
// taken.
OwnedSocket listenOn(int family, std::uint16_t port) {
  OwnedSocket listener = own(socket(family, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  // On failure the socket is closed by its owner on return, so a null result leaves nothing open.
  if (bind(*listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(*listener, 16) != 0) {
    return nullptr;
  }
  return listener;
}

// Needed after binding to port 0, when only the system knows which port was chosen.
std::uint16_t portOf(SOCKET socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

// Connects to the listener and accepts: two established endpoints.
std::pair<OwnedSocket, OwnedSocket> connectPair(int family, SOCKET listener) {
  OwnedSocket client = own(socket(family, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_storage address{};
  int length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // A listening socket completes the handshake from its backlog, so connect returns before accept
  // is called and one thread can play both ends.
  if (connect(*client, reinterpret_cast<sockaddr*>(&address), length) != 0) return {};
  // If accept fails, the second element is non-null but holds INVALID_SOCKET, while a failed
  // connect gives two null pointers.
  return {std::move(client), own(accept(listener, nullptr, nullptr))};
}

std::int64_t countBoth() {
  std::int64_t total = 0;
  for (const auto family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    const auto count = countProxyConnections(family);
    EXPECT_TRUE(count) << count.error();
    // A family that can't be read is reported as a test failure and adds nothing to the total.
    if (count) total += *count;
  }
  return total;
}

constexpr std::int64_t kConnectFailed = -1;

// What three connections accepted on 3128, two on 1080 and four on another
// port add to the machine's count while they are open.
std::int64_t addedByOwnConnections(SOCKET http, SOCKET socks, SOCKET other) {
  const std::int64_t before = countBoth();
  // Owns both ends of each connection until the function returns, which keeps them established
  // while the second count is taken.
  std::vector<std::pair<OwnedSocket, OwnedSocket>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(connectPair(AF_INET, http));
  for (int i = 0; i < 2; ++i) connections.push_back(connectPair(AF_INET6, socks));
  for (int i = 0; i < 4; ++i) connections.push_back(connectPair(AF_INET, other));
  for (const auto& [client, server] : connections) {
    // Checks for both forms of failure that connectPair can return; fewer connections than planned
    // would make the difference meaningless.
    if (!client || !server || *server == INVALID_SOCKET) return kConnectFailed;
  }
  return countBoth() - before;
}

// Other processes of the machine (under Wine: of the host) may open and close
// proxy connections too, so the check is on what our own connections add, and
// a measurement that such traffic disturbed is taken again, up to three times.
TEST_F(Winsock, ConnectionsAcceptedOnTheProxyPortsAreCountedOthersNot) {
  // One listener per family, so the expected 5 is made up of 3 from the IPv4 table and 2 from the
  // IPv6 table.
  OwnedSocket http = listenOn(AF_INET, kHttpProxyPort);
  OwnedSocket socks = listenOn(AF_INET6, kSocksPort);
  if (!http || !socks) GTEST_SKIP() << "ports 3128 and 1080 on loopback are taken";
  OwnedSocket other = listenOn(AF_INET, 0);
  ASSERT_TRUE(other);

  // Only the five accepted ends have a proxy port as their local port.
  // Counting the clients' ends (remote port 3128/1080) would add 5 more and
  // counting every established row 13 more; the slack of 4 is for proxy
  // connections that other processes open meanwhile.
  std::int64_t added = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    added = addedByOwnConnections(*http, *socks, *other);
    ASSERT_NE(added, kConnectFailed) << "loopback connect failed";
    // The upper limit is 9, one below the 10 that would result if the clients' ends were counted
    // too. If no attempt falls in the range, the last value goes to the checks below and fails
    // there.
    if (added >= 5 && added <= 5 + 4) break;
  }
  EXPECT_GE(added, 5);
  EXPECT_LE(added, 5 + 4);
}

TEST_F(Winsock, TrafficCountersGrowWithLoopbackTraffic) {
  // Read before any socket is opened, so the growth measured at the end covers all the bytes sent.
  const auto first = readTraffic();
  ASSERT_TRUE(first) << first.error();
  OwnedSocket listener = listenOn(AF_INET, 0);
  ASSERT_TRUE(listener);
  auto [client, server] = connectPair(AF_INET, *listener);
  ASSERT_TRUE(client && server);
  const std::string chunk(64 * 1024, 'x');
  // Drains the server's end while this thread sends; with nobody reading, the buffers would fill
  // up and send would block. The handle is copied, and server stays open until the thread is
  // joined.
  std::thread reader([socket = *server] {
    char buffer[64 * 1024];
    while (recv(socket, buffer, sizeof buffer, 0) > 0) {
    }
  });
  std::size_t sent = 0;
  while (sent < 2u * 1024 * 1024) {
    const int n = send(*client, chunk.data(), static_cast<int>(chunk.size()), 0);
    ASSERT_GT(n, 0);
    // send may take less than the whole chunk, so the bytes it accepted are added up, not the
    // chunk size.
    sent += static_cast<std::size_t>(n);
  }
  // Ends the stream so that recv returns 0 and the reader leaves its loop; without it join would
  // wait forever.
  shutdown(*client, SD_SEND);
  reader.join();
  const auto second = readTraffic();
  ASSERT_TRUE(second) << second.error();
  // Only a lower limit can be checked, as protocol headers and other traffic are counted too.
  EXPECT_GE(second->bytesIn - first->bytesIn, sent);
  EXPECT_GE(second->bytesOut - first->bytesOut, sent);
}

TEST(SystemReaders, ProcessorTimesAndMemoryLoadAreReadable) {
  const auto first = readProcessorTimes();
  ASSERT_TRUE(first) << first.error();
  // The counters move on with the clock's ticks.
  Result<ProcessorTimes> second = first;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        second = readProcessorTimes();
        // A failed reading also ends the wait, so its error is reported below instead of being
        // hidden by a timeout.
        return !second || second->total > first->total;
      },
      std::chrono::seconds(5)));
  ASSERT_TRUE(second) << second.error();
  EXPECT_GE(first->total, first->idle);
  EXPECT_GT(second->total, first->total);
  const auto memory = readMemoryLoad();
  ASSERT_TRUE(memory) << memory.error();
  // A running system always uses some memory, so 0 would mean that the value wasn't filled in.
  EXPECT_GT(*memory, 0.0);
  EXPECT_LE(*memory, 100.0);
}

// One unreadable interface fails the whole traffic sum, so each index that is listed must be
// readable by itself.
TEST(SystemReaders, EveryListedInterfaceHasReadableCounters) {
  const auto interfaces = windows::listInterfaces();
  ASSERT_TRUE(interfaces) << interfaces.error();
  ASSERT_FALSE(interfaces->empty()) << "not even the loopback interface was listed";
  for (const ULONG index : *interfaces) {
    const auto counters = windows::readInterfaceCounters(index);
    EXPECT_TRUE(counters) << "interface " << index << ": " << counters.error();
  }
}

TEST_F(Winsock, ConnectProbeReachesAListenerAndReportsAClosedPort) {
  OwnedSocket v4 = listenOn(AF_INET, 0);
  OwnedSocket v6 = listenOn(AF_INET6, 0);
  ASSERT_TRUE(v4 && v6);
  const auto limit = std::chrono::seconds(3);
  EXPECT_TRUE(connectWithin({"127.0.0.1", std::to_string(portOf(*v4))}, limit));
  EXPECT_TRUE(connectWithin({"::1", std::to_string(portOf(*v6))}, limit));
  EXPECT_TRUE(connectWithin({"localhost", std::to_string(portOf(*v4))}, limit));

  // The port has to be read while the socket is open; closing it afterwards leaves a port number
  // that was free to use a moment ago and now has no listener.
  const std::uint16_t closed = portOf(*v4);
  v4.reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connectWithin({"127.0.0.1", std::to_string(closed)}, limit));
  // Whether the connection is refused or simply gets no answer, the probe must come back within
  // its limit; the extra second allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit + std::chrono::seconds(1));
}

}  // namespace
}  // namespace quellmor::metrics
