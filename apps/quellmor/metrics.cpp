#include "quellmor/metrics.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/url.hpp"

namespace quellmor::metrics {

std::int8_t processorLoad(const ProcessorTimes& first, const ProcessorTimes& second) {
  const double busyFirst = first.total - first.idle - first.ioWait;
  const double busySecond = second.total - second.idle - second.ioWait;
  if (busySecond <= busyFirst) return 0;
  if (second.total <= first.total) return 100;
  return wholePercent(100 * (busySecond - busyFirst) / (second.total - first.total));
}

std::int8_t wholePercent(double percent) {
  if (!(percent > 0)) return 0;  // also NaN
  if (percent >= 100) return 100;
  return static_cast<std::int8_t>(std::trunc(percent));
}

bool isProxyPort(std::uint16_t localPort) {
  return localPort == kSocksPort || localPort == kHttpProxyPort;
}

std::string_view tcpStateText(std::uint32_t state) {
  static constexpr std::array<std::string_view, 12> kTexts = {
      "CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT_1",
      "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT",   "DELETE"};
  if (state < 1 || state > kTexts.size()) return {};
  return kTexts[state - 1];
}

bool countsAsProxyConnection(std::string_view statusText, std::uint16_t localPort) {
  return statusText == "ESTABLISHED" && isProxyPort(localPort);
}

namespace {

bool carriesPort(std::string_view hostPart) {
  const auto colon = hostPart.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == hostPart.size()) return false;
  for (char c : hostPart.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string latencyAddress(std::string_view scheme, std::string_view hostPart) {
  if (carriesPort(hostPart)) return std::string(hostPart);
  // "host:" names no port; appending the default after the colon would give
  // an address nobody can connect to, so the colon goes.
  if (hostPart.ends_with(':')) hostPart.remove_suffix(1);
  std::string address(hostPart);
  address += scheme == "https" ? ":443" : ":80";
  return address;
}

Result<std::pair<std::string, std::string>> splitAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("address without port");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc{} || end != port.data() + port.size() ||
      !std::isdigit(static_cast<unsigned char>(port.front())) || number > 65535) {
    return failure("bad port");
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return failure("bad IPv6 literal");
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(port)};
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
    if (const auto count = countProxyConnections(family)) total += *count;
  }
  return total;
}

TrafficTotals measureTraffic() {
  const auto totals = readTraffic();
  return totals ? *totals : TrafficTotals{};
}

Result<std::string> latencyTarget(std::string_view controlUrl) {
  const auto url = parseUrl(controlUrl);
  if (!url) return failure(url.error());
  return latencyAddress(url->scheme, url->hostPort());
}

std::int64_t measureLatency(std::string_view controlUrl) {
  const auto address = latencyTarget(controlUrl);
  if (!address) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!connectWithin(*address, kConnectLimit)) return -1;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace quellmor::metrics

namespace quellmor {

Metrics collectMetrics(const Config& config) {
  Metrics sample;
  sample.CPUUsage = metrics::measureProcessorLoad();
  sample.MemUsage = metrics::measureMemoryLoad();
  sample.Connections = metrics::measureConnections();
  const auto traffic = metrics::measureTraffic();
  // Running totals may pass 2^63; they travel bit for bit.
  sample.BytesIn = static_cast<std::int64_t>(traffic.bytesIn);
  sample.BytesOut = static_cast<std::int64_t>(traffic.bytesOut);
  sample.LatencyMs = metrics::measureLatency(config.ControlURL);
  return sample;
}

}  // namespace quellmor
