#pragma once

#include <cstdint>

#include "quellmor/config.hpp"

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
// be taken keeps its fallback (0, or -1 for the latency). Reads only
// `config.ControlURL`. Blocks for at least 100 ms.
Metrics collectMetrics(const Config& config);

}  // namespace quellmor
