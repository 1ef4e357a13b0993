#pragma once

// Linux readers split from their input so that the parsing can be tested from
// fixture text or prepared netlink datagrams, and the two ways of counting
// connections can each be forced.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/metrics_recent_pairs.hpp"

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

// Counting one family from the /proc table, the fallback of sock_diag.
Result<std::int64_t> countByProcNet(AddressFamily family);

}  // namespace quellmor::metrics::linux_proc

namespace quellmor::metrics::netlink {

// Counts the established proxy connections in the replies to a sock_diag
// dump of one family, fed one received datagram at a time. Netlink never
// splits a message between datagrams, so bytes that do not make up whole
// messages mean a cut reply, and the count fails rather than guess.
class DumpReplyCounter {
public:
  explicit DumpReplyCounter(std::uint8_t addressFamily) : family_(addressFamily) {}

  void addDatagram(std::span<const unsigned char> bytes);
  // True once the dump's end or a failure was seen; later datagrams are ignored.
  bool finished() const { return done_ || !failure_.empty(); }
  Result<std::int64_t> result() const;

private:
  void addMessage(std::span<const unsigned char> message);
  void addSocket(std::span<const unsigned char> payload);

  std::uint8_t family_;
  bool done_ = false;
  std::string failure_;
  std::int64_t count_ = 0;
  RecentPairs seen_;
};

// The kernel filtering by the proxy ports: one dump of one family.
Result<std::int64_t> countByNetlink(AddressFamily family);

}  // namespace quellmor::metrics::netlink
