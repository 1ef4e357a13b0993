#pragma once

// The five measures of a sample, each with its fallback already applied, in
// the order collectMetrics takes them. Separate so that tests and benchmarks
// can take one without the others.

#include <cstdint>
#include <string>
#include <string_view>

#include "quellmor/metrics_platform.hpp"

namespace quellmor::metrics {

inline constexpr std::chrono::nanoseconds kProcessorWindow{100'000'000};
inline constexpr std::chrono::nanoseconds kConnectLimit{3'000'000'000};

std::int8_t measureProcessorLoad();
std::int8_t measureMemoryLoad();
std::int64_t measureConnections();
TrafficTotals measureTraffic();
// The "host:port" that the latency probe connects to for a control URL;
// fails when the URL does not parse.
Result<std::string> latencyTarget(std::string_view controlUrl);
// -1 when the URL does not parse or the connect fails.
std::int64_t measureLatency(std::string_view controlUrl);

}  // namespace quellmor::metrics
