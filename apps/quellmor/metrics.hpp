#pragma once

#include <cstdint>
#include <string_view>

namespace quellmor {

// The local ports of the node's HTTP and SOCKS proxies.
inline constexpr std::uint16_t kHttpProxyPort = 3128;
inline constexpr std::uint16_t kSocksPort = 1080;

// One sample of node metrics. A fresh record is zero in every field.
struct Metrics {
  std::int8_t CPUUsage = 0;
  std::int8_t MemUsage = 0;
  std::int64_t Connections = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;
  std::int64_t LatencyMs = 0;
};

// Takes one complete sample. Never fails and never logs: a measure that cannot
// be taken keeps its fallback (0, or -1 for the latency), which is measured to
// the control center at `controlUrl`. Blocks for at least 100 ms.
Metrics collectMetrics(std::string_view controlUrl);

}  // namespace quellmor
