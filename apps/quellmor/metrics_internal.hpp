#pragma once

// The sampler's inside: the platform-free arithmetic, the readers each
// platform implements in its own metrics_<platform>.cpp, the five measures and
// the platform-free half of the connect probe. Separate from metrics.hpp so
// that tests and benchmarks can reach one measure without the others.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "quellmor/result.hpp"

namespace quellmor::metrics {

// Platform-free arithmetic of the metrics sampler, shared by every platform's
// readers and reachable by unit tests without a kernel.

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

// What the sampler needs of the operating system. Each platform implements
// these in its own metrics_<platform>.cpp; none of them logs, caches or keeps
// anything between calls.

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

// The five measures of a sample, each with its fallback already applied, in
// the order collectMetrics takes them. Separate so that tests and benchmarks
// can take one without the others.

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

// The platform-free half of the connect probe: address splitting, name
// resolution bounded by the probe's deadline, and the order of attempts. The
// socket work itself is per platform.

using ProbeClock = std::chrono::steady_clock;

// Splits "host:port" / "[v6]:port" into host (brackets removed) and port; an
// empty host stands for the local machine.
Result<std::pair<std::string, std::string>> splitAddress(std::string_view address);

// Name resolution cannot be interrupted, so `resolve` runs on a thread of its
// own that is abandoned, not joined, when the deadline passes first. What it
// captures must therefore be owned by it.
template <class Addresses, class Resolve>
Result<Addresses> resolveBefore(ProbeClock::time_point deadline, Resolve resolve) {
  // Shared, because the caller may give up and leave before the thread is done.
  struct Resolution {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Addresses>> result;
  };
  auto resolution = std::make_shared<Resolution>();
  try {
    std::thread([resolution, resolve = std::move(resolve)] {
      auto result = resolve();
      std::lock_guard lock(resolution->mutex);
      resolution->result.emplace(std::move(result));
      resolution->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return failure(std::string("cannot start resolver: ") + error.what());
  }
  std::unique_lock lock(resolution->mutex);
  if (!resolution->done.wait_until(lock, deadline,
                                   [&] { return resolution->result.has_value(); })) {
    return failure("name resolution timed out");
  }
  return std::move(*resolution->result);
}

// Tries the addresses in the resolver's order, each with an equal share of
// what is left, so that one silent address cannot use up the whole limit.
template <class Addresses, class ConnectOne>
Status connectInTurn(const Addresses& addresses, ProbeClock::time_point deadline,
                     ConnectOne connectOne) {
  std::string lastError = "no address";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto left = deadline - ProbeClock::now();
    if (left <= ProbeClock::duration::zero()) return failure("connect timed out");
    const auto share = left / static_cast<long>(addresses.size() - i);
    const Status attempt = connectOne(addresses[i], ProbeClock::now() + share);
    if (attempt) return success();
    lastError = attempt.error();
  }
  return failure(lastError);
}

}  // namespace quellmor::metrics
