#pragma once

// What the sampler needs of the operating system. Each platform implements
// these in its own metrics_<platform>.cpp; none of them logs, caches or keeps
// anything between calls.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "quellmor/metrics_rules.hpp"
#include "quellmor/result.hpp"

namespace quellmor::metrics {

enum class AddressFamily { IPv4, IPv6 };

struct TrafficTotals {
  std::uint64_t bytesIn = 0;  // sums wrap at 2^64
  std::uint64_t bytesOut = 0;
};

Result<ProcessorTimes> readProcessorTimes();

// Share of physical memory in use, in percent (not yet truncated).
Result<double> readMemoryLoad();

// Established TCP connections of one address family whose local port is a
// proxy port.
Result<std::int64_t> countProxyConnections(AddressFamily family);

// Octets received and sent by every interface, loopback and down ones included.
Result<TrafficTotals> readTraffic();

// Opens and at once closes a TCP connection to "host:port" (an IPv6 literal in
// brackets, an empty host meaning the local machine); name resolution and
// connect together get at most `limit`.
Status connectWithin(std::string_view address, std::chrono::nanoseconds limit);

}  // namespace quellmor::metrics
