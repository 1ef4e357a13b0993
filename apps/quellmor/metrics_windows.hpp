#pragma once

// Windows readers split from the system calls that feed them, so that the
// table parsing, the buffer growth and the traffic rule can be tested from
// fixtures as well as against the running system.

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/metrics_internal.hpp"

namespace quellmor::metrics::windows {

// The status text of a TCP state as numbered by the Windows TCP table
// (5 is "ESTABLISHED"); empty for an unknown number.
std::string_view tcpStateText(std::uint32_t state);

// True when a TCP table entry is an established proxy connection.
bool countsAsProxyConnection(std::string_view statusText, std::uint16_t localPort);

// FILETIME's two 32-bit halves of 100 ns units, in seconds.
double secondsOf(const FILETIME& time);

// Kernel time includes idle time, so user + kernel is the whole.
ProcessorTimes processorTimesFrom(const FILETIME& idle, const FILETIME& kernel,
                                  const FILETIME& user);

// One call of a table function: fills `buffer` (null on the first call) of
// `size` bytes, or sets `size` to what it needs and answers
// ERROR_INSUFFICIENT_BUFFER.
using TableCall = std::function<DWORD(void* buffer, ULONG* size)>;

// Calls until the table fits: it may grow between the call that tells the size
// and the one that reads it.
Result<std::vector<std::byte>> readGrowingTable(const TableCall& call);

// Established proxy connections in a MIB_TCPTABLE_OWNER_PID or a
// MIB_TCP6TABLE_OWNER_PID as GetExtendedTcpTable fills it.
Result<std::int64_t> countProxyRows(std::span<const std::byte> table, AddressFamily family);

struct InterfaceCounters {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
};
using CounterReader = std::function<Result<InterfaceCounters>(ULONG interfaceIndex)>;

// Sums the counters of every interface; one that cannot be read fails the sum.
Result<TrafficTotals> sumTraffic(const std::vector<ULONG>& interfaceIndexes,
                                 const CounterReader& read);

// Every interface of the machine, loopback and down ones included.
Result<std::vector<ULONG>> listInterfaces();

// GetIfEntry2 where the system has it, GetIfEntry and its 32-bit counters
// where it does not.
Result<InterfaceCounters> readInterfaceCounters(ULONG interfaceIndex);

}  // namespace quellmor::metrics::windows
