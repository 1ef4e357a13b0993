/*
 * Takes one sample of the node's load, proxy connections, traffic and control center latency.
 * collectMetrics runs the measures one after another on the calling thread, so the processor
 * window and the connect probe add up in its duration. Each measure calls an operating system
 * reader and turns a failure into its fallback, so one failed reading leaves the others intact.
 */
#include "quellmor/metrics.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/url.hpp"

namespace quellmor::metrics {

// Busy time is the total less idle and I/O wait. From total 100, idle 80, wait 5 to total 110,
// idle 86, wait 6 it grows from 15 to 18, so 3 of 10 seconds give 30. The two early returns also
// keep the divisor above zero.
std::int8_t processorLoad(const ProcessorTimes& first, const ProcessorTimes& second) {
  const double busyFirst = first.total - first.idle - first.ioWait;
  const double busySecond = second.total - second.idle - second.ioWait;
  if (busySecond <= busyFirst) return 0;
  if (second.total <= first.total) return 100;
  return wholePercent(100 * (busySecond - busyFirst) / (second.total - first.total));
}

std::int8_t wholePercent(double percent) {
  if (!(percent > 0)) return 0;  // also NaN
  // Checked before the cast, so infinity and values beyond the int8_t range never reach it; 99.9
  // becomes 99.
  if (percent >= 100) return 100;
  return static_cast<std::int8_t>(std::trunc(percent));
}

bool isProxyPort(std::uint16_t localPort) {
  return localPort == kSocksPort || localPort == kHttpProxyPort;
}

Result<ProbeTarget> probeTarget(const Url& url) {
  std::string_view host = url.host;
  // Turns "[::1]" into "::1". The size check comes first because front() and back() need a
  // non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const Result<std::uint16_t> port = url.portNumber();
  if (!port) return failure(port.error());
  return ProbeTarget{std::string(host), std::to_string(*port)};
}

std::int8_t measureProcessorLoad() {
  const auto first = readProcessorTimes();
  if (!first) return 0;
  // The window always runs to its end: a sample is never cut short.
  std::this_thread::sleep_for(kProcessorWindow);
  const auto second = readProcessorTimes();
  if (!second) return 0;
  return processorLoad(*first, *second);
}

std::int8_t measureMemoryLoad() {
  const auto percent = readMemoryLoad();
  return percent ? wholePercent(*percent) : 0;
}

std::int64_t measureConnections() {
  std::int64_t total = 0;
  for (auto family : {AddressFamily::IPv4, AddressFamily::IPv6}) {
    // A family that cannot be read adds nothing, and the other one still counts.
    if (const auto count = countProxyConnections(family)) total += *count;
  }
  return total;
}

TrafficTotals measureTraffic() {
  const auto totals = readTraffic();
  return totals ? *totals : TrafficTotals{};
}

Result<ProbeTarget> latencyTarget(std::string_view controlUrl) {
  const auto url = parseUrl(controlUrl);
  if (!url) return failure(url.error());
  return probeTarget(*url);
}

std::int64_t measureLatency(std::string_view controlUrl) {
  const auto target = latencyTarget(controlUrl);
  if (!target) return -1;
  // Started after the URL is parsed, on a clock that wall time changes do not move. The result is
  // cut to whole milliseconds, so 0 is a fast connect and -1 a failed one.
  const auto start = std::chrono::steady_clock::now();
  if (!connectWithin(*target, kConnectLimit)) return -1;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace quellmor::metrics

namespace quellmor {

Metrics collectMetrics(std::string_view controlUrl) {
  Metrics sample;
  sample.CPUUsage = metrics::measureProcessorLoad();
  sample.MemUsage = metrics::measureMemoryLoad();
  sample.Connections = metrics::measureConnections();
  const auto traffic = metrics::measureTraffic();
  // Running totals may pass 2^63; they travel bit for bit.
  sample.BytesIn = static_cast<std::int64_t>(traffic.bytesIn);
  sample.BytesOut = static_cast<std::int64_t>(traffic.bytesOut);
  sample.LatencyMs = metrics::measureLatency(controlUrl);
  return sample;
}

}  // namespace quellmor
