#pragma once

// Linux readers split from their input so that the parsing can be tested from
// fixture text, and the two ways of counting connections can each be forced.

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quellmor/metrics_internal.hpp"

namespace quellmor::metrics::linux_proc {

// The aggregate "cpu" line of /proc/stat; clock ticks become seconds by
// dividing by `ticksPerSecond`.
Result<ProcessorTimes> parseProcStat(std::string_view text, double ticksPerSecond);

// Memory in use from /proc/meminfo, in percent.
Result<double> parseMemInfo(std::string_view text);

// Sums of /proc/net/dev; any interface line that does not parse fails it all.
class NetDevSum {
public:
  void addLine(std::string_view line);
  Result<TrafficTotals> result() const;

private:
  int lineNumber_ = 0;
  bool malformed_ = false;
  TrafficTotals totals_;
};
Result<TrafficTotals> parseNetDev(std::string_view text);

// The kernel resumes its walk of the socket table by position at every read
// of /proc/net/tcp and every batch of a sock_diag dump, so when connections
// come and go it can hand out an entry twice. The duplicate always lies close
// behind its first appearance (same hash bucket, same resume point), so a
// bounded window of recently counted address pairs removes it without
// collecting the whole table.
class RecentPairs {
public:
  using Pair = std::array<char, 80>;  // both endpoints, in any fixed encoding
  static constexpr std::size_t kWindow = 4096;

  // False when `pair` is still in the window.
  bool firstSighting(const Pair& pair);

private:
  // Open addressing with linear probing over a table twice the window's size;
  // a slot holds 1 + the pair's index in the ring, 0 when free. Fixed arrays,
  // allocated on the first pair, so that a count allocates nothing per socket.
  static constexpr std::size_t kSlots = 2 * kWindow;
  static std::uint64_t hashOf(const Pair& pair);
  std::size_t home(std::size_t ringIndex) const { return hashes_[ringIndex] & (kSlots - 1); }
  void forget(std::size_t ringIndex);

  std::vector<Pair> ring_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint16_t> slots_;
  std::size_t next_ = 0;  // the oldest pair once the ring is full
};

// Counts established proxy connections in /proc/net/tcp or /proc/net/tcp6
// text, fed one line at a time; a line that does not parse fails the count.
class ProcNetTcpCounter {
public:
  void addLine(std::string_view line);
  Result<std::int64_t> result() const;

private:
  int lineNumber_ = 0;
  bool malformed_ = false;
  std::int64_t count_ = 0;
  RecentPairs seen_;
};
Result<std::int64_t> countProcNetTcpText(std::string_view text);

// The two ways of counting one family: the kernel filtering by netlink
// sock_diag, and the /proc table as fallback.
Result<std::int64_t> countByNetlink(AddressFamily family);
Result<std::int64_t> countByProcNet(AddressFamily family);

}  // namespace quellmor::metrics::linux_proc
