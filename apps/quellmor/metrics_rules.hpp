#pragma once

// Platform-free arithmetic of the metrics sampler, shared by every platform's
// readers and reachable by unit tests without a kernel.

#include <cstdint>
#include <string>
#include <string_view>

namespace quellmor::metrics {

// Cumulative processor time of all processors together, in seconds.
struct ProcessorTimes {
  double total = 0;  // every category added, no moment counted twice
  double idle = 0;
  double ioWait = 0;
};

inline constexpr std::uint16_t kSocksPort = 1080;
inline constexpr std::uint16_t kHttpProxyPort = 3128;

// Busy share of the window between two readings, whole percent 0..100.
std::int8_t processorLoad(const ProcessorTimes& first, const ProcessorTimes& second);

// A memory share in percent, clamped to 0..100 and truncated toward zero.
std::int8_t wholePercent(double percent);

// True for the local ports of the node's two proxies.
bool isProxyPort(std::uint16_t localPort);

// The status text of a TCP state as numbered by the Windows TCP table
// (5 is "ESTABLISHED"); empty for an unknown number.
std::string_view tcpStateText(std::uint32_t state);

// True when a TCP table entry is an established proxy connection.
bool countsAsProxyConnection(std::string_view statusText, std::uint16_t localPort);

// The "host:port" to probe for a URL's scheme (lower-cased) and host part
// (host with its explicit port, if any). A host part without a port gets
// ":443" for "https" and ":80" otherwise; a bare trailing colon is dropped
// before the default port is appended.
std::string latencyAddress(std::string_view scheme, std::string_view hostPart);

}  // namespace quellmor::metrics
