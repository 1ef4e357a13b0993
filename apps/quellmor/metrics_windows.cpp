/*
 * Reads processor times, memory load, proxy connection counts and network traffic from Windows.
 * The functions at the end make the system calls and hand the raw data to helpers in the windows
 * namespace, which take a buffer or a callable and so also work on made-up input. For connections,
 * readGrowingTable fetches the table and countProxyRows parses it; for traffic, listInterfaces
 * supplies the indexes that sumTraffic reads one by one. A failed system call comes back as a
 * failure with its text, not as a zero reading.
 */
#include "quellmor/metrics_windows.hpp"

#include "quellmor/platform.hpp"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "quellmor/text_windows.hpp"

namespace quellmor::metrics {
namespace windows {
namespace {

// A table that keeps outgrowing the buffer sized for it would be a system
// fault, not a busy machine; the measure then fails instead of spinning.
constexpr int kMaxTableAttempts = 64;

// Counts matching rows in a raw table of either family; the two function pointers hide the
// different row types. Both length checks must come before the loop, which reads rows without
// further bounds checks.
template <typename Table, typename Row>
Result<std::int64_t> countRows(std::span<const std::byte> table,
                               std::uint32_t (*stateOf)(const Row&),
                               std::uint32_t (*portFieldOf)(const Row&)) {
  if (table.size() < sizeof(DWORD)) return failure("TCP table shorter than its header");
  DWORD rows = 0;
  std::memcpy(&rows, table.data(), sizeof rows);
  constexpr std::size_t kFirstRow = offsetof(Table, table);
  // Dividing the space avoids an overflow from multiplying an untested row count. With a 4-byte
  // header and 24-byte IPv4 rows, 52 bytes hold (52 - 4) / 24 = 2 rows, so a count of 3 fails. The
  // min keeps the unsigned subtraction from wrapping when the table ends before its first row.
  if (rows > (table.size() - std::min(table.size(), kFirstRow)) / sizeof(Row)) {
    return failure("TCP table shorter than its row count");
  }
  std::int64_t count = 0;
  for (DWORD i = 0; i < rows; ++i) {
    Row row;
    // Copied out because a byte span promises no alignment for Row.
    std::memcpy(&row, table.data() + kFirstRow + i * sizeof(Row), sizeof row);
    // The port sits in network byte order in the low 16 bits of its field.
    const auto port = ntohs(static_cast<u_short>(portFieldOf(row) & 0xffff));
    // Port 1080 is 0x0438; its bytes 04 38 read as 0x3804 on a little-endian machine, and ntohs
    // restores 1080.
    if (countsAsProxyConnection(tcpStateText(stateOf(row)), port)) ++count;
  }
  return count;
}

std::uint32_t stateOf4(const MIB_TCPROW_OWNER_PID& row) {
  return row.dwState;
}
std::uint32_t portOf4(const MIB_TCPROW_OWNER_PID& row) {
  return row.dwLocalPort;
}
std::uint32_t stateOf6(const MIB_TCP6ROW_OWNER_PID& row) {
  return row.dwState;
}
std::uint32_t portOf6(const MIB_TCP6ROW_OWNER_PID& row) {
  return row.dwLocalPort;
}

using GetIfEntry2Function = DWORD(WINAPI*)(MIB_IF_ROW2*);

// Looked up at run time: systems older than Vista lack it.
GetIfEntry2Function getIfEntry2() {
  // Looked up once and then kept, a null result included; readInterfaceCounters takes null as the
  // sign to use GetIfEntry.
  static const auto function = [] {
    // Finds the library only if the process has already loaded it.
    const HMODULE library = GetModuleHandleW(L"iphlpapi.dll");
    if (library == nullptr) return GetIfEntry2Function{nullptr};
    return reinterpret_cast<GetIfEntry2Function>(
        reinterpret_cast<void*>(GetProcAddress(library, "GetIfEntry2")));
  }();
  return function;
}

}  // namespace

std::string_view tcpStateText(std::uint32_t state) {
  static constexpr std::array<std::string_view, 12> kTexts = {
      "CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT_1",
      "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT",   "DELETE"};
  // States count from 1, so 5 picks kTexts[4]; 0 and 13 fall outside and give an empty text, which
  // never equals "ESTABLISHED".
  if (state < 1 || state > kTexts.size()) return {};
  return kTexts[state - 1];
}

bool countsAsProxyConnection(std::string_view statusText, std::uint16_t localPort) {
  return statusText == "ESTABLISHED" && isProxyPort(localPort);
}

double secondsOf(const FILETIME& time) {
  // One step of the high half is 2^32 units of 100 ns, which is 429.4967296 s.
  return time.dwHighDateTime * 429.4967296 + time.dwLowDateTime * 0.0000001;
}

ProcessorTimes processorTimesFrom(const FILETIME& idle, const FILETIME& kernel,
                                  const FILETIME& user) {
  ProcessorTimes times;
  // Idle time is not added, as it would then count twice. ioWait keeps its 0.
  times.total = secondsOf(user) + secondsOf(kernel);
  times.idle = secondsOf(idle);
  return times;
}

// The first call passes null and size 0 just to learn the size. If it asks for 500 bytes and the
// table has grown to 600 by the second call, the buffer is enlarged again and the third call reads
// it.
Result<std::vector<std::byte>> readGrowingTable(const TableCall& call) {
  std::vector<std::byte> buffer;
  ULONG size = 0;
  for (int attempt = 0; attempt < kMaxTableAttempts; ++attempt) {
    const DWORD status = call(buffer.empty() ? nullptr : buffer.data(), &size);
    if (status == NO_ERROR) {
      // Cuts the buffer to the size reported; min keeps it from being extended by bytes that were
      // never filled.
      buffer.resize(std::min<std::size_t>(buffer.size(), size));
      return buffer;
    }
    if (status != ERROR_INSUFFICIENT_BUFFER) return failure(callFailed("TCP table", status));
    buffer.assign(size, std::byte{0});
  }
  return failure("TCP table kept growing");
}

Result<std::int64_t> countProxyRows(std::span<const std::byte> table, AddressFamily family) {
  if (family == AddressFamily::IPv4) {
    return countRows<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(table, stateOf4, portOf4);
  }
  return countRows<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(table, stateOf6, portOf6);
}

// Stops at the first interface that fails, so a partial sum is not returned as if it were
// complete.
Result<TrafficTotals> sumTraffic(const std::vector<ULONG>& interfaceIndexes,
                                 const CounterReader& read) {
  TrafficTotals totals;
  for (const ULONG index : interfaceIndexes) {
    const auto counters = read(index);
    if (!counters) return failure(counters.error());
    totals.bytesIn += counters->received;
    totals.bytesOut += counters->sent;
  }
  return totals;
}

Result<std::vector<ULONG>> listInterfaces() {
  // Addresses are not wanted, only the interfaces; the flags keep the
  // answer small. Interfaces that are down and the loopback one are listed
  // by default.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  std::vector<std::byte> buffer(16 * 1024);
  ULONG size = static_cast<ULONG>(buffer.size());
  // Set to the overflow status so that the loop is entered. If the attempts run out, it still
  // holds that value and ends in the failure below.
  ULONG status = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kMaxTableAttempts && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    status = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) buffer.assign(size, std::byte{0});
  }
  std::vector<ULONG> indexes;
  // No adapters is a valid answer: the list is empty and the call succeeds.
  if (status == ERROR_NO_DATA) return indexes;
  if (status != NO_ERROR) return failure(callFailed("GetAdaptersAddresses", status));
  // The entries are linked inside the buffer, so only their indexes are taken out of it.
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    // IfIndex is 0 for an interface without IPv4; its IPv6 index then stands in.
    indexes.push_back(adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex);
  }
  return indexes;
}

Result<InterfaceCounters> readInterfaceCounters(ULONG interfaceIndex) {
  if (const GetIfEntry2Function readRow2 = getIfEntry2()) {
    // Must be zeroed: GetIfEntry2 prefers InterfaceLuid and goes by InterfaceIndex only when that
    // is 0.
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = interfaceIndex;
    const DWORD status = readRow2(&row);
    if (status != NO_ERROR) return failure(callFailed("GetIfEntry2", status));
    return InterfaceCounters{row.InOctets, row.OutOctets};
  }
  MIB_IFROW row{};
  row.dwIndex = interfaceIndex;
  const DWORD status = GetIfEntry(&row);
  if (status != NO_ERROR) return failure(callFailed("GetIfEntry", status));
  // These counters start again from 0 after 4294967295, so a later reading can be smaller than an
  // earlier one.
  return InterfaceCounters{row.dwInOctets, row.dwOutOctets};
}

}  // namespace windows

Result<ProcessorTimes> readProcessorTimes() {
  FILETIME idle{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetSystemTimes(&idle, &kernel, &user)) return failure("GetSystemTimes failed");
  return windows::processorTimesFrom(idle, kernel, user);
}

Result<double> readMemoryLoad() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx fails unless the structure's size is set beforehand.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return failure("GlobalMemoryStatusEx failed");
  return static_cast<double>(status.dwMemoryLoad);
}

Result<std::int64_t> countProxyConnections(AddressFamily family) {
  const ULONG addressFamily = family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  // May be called several times by readGrowingTable, each time with the current buffer and size.
  // Windows keeps one table per address family, so a full count takes one call for each.
  const auto table = windows::readGrowingTable([addressFamily](void* buffer, ULONG* size) {
    return GetExtendedTcpTable(buffer, size, TRUE, addressFamily, TCP_TABLE_OWNER_PID_ALL, 0);
  });
  if (!table) return failure(table.error());
  return windows::countProxyRows(*table, family);
}

Result<TrafficTotals> readTraffic() {
  const auto interfaces = windows::listInterfaces();
  if (!interfaces) return failure(interfaces.error());
  return windows::sumTraffic(*interfaces, windows::readInterfaceCounters);
}

}  // namespace quellmor::metrics
