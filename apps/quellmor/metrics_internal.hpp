#pragma once

// The sampler's inside: the portable arithmetic, the readers each operating
// system implements in its own metrics_<os>.cpp, the five measures and the
// portable half of the connect probe. Separate from metrics.hpp so
// that tests and benchmarks can reach one measure without the others.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellmor/metrics.hpp"
#include "quellmor/result.hpp"
#include "quellmor/thread.hpp"
#include "quellmor/url.hpp"

namespace quellmor::metrics {

// Portable arithmetic of the metrics sampler, shared by every operating
// system's readers and reachable by unit tests without a kernel.

// Cumulative processor time of all processors together, in seconds.
struct ProcessorTimes {
  double total = 0;  // every category added, no moment counted twice
  double idle = 0;
  double ioWait = 0;
};

// Busy share of the window between two readings, whole percent 0..100.
std::int8_t processorLoad(const ProcessorTimes& first, const ProcessorTimes& second);

// A memory share in percent, clamped to 0..100 and truncated toward zero.
std::int8_t wholePercent(double percent);

// True for the local ports of the node's two proxies.
bool isProxyPort(std::uint16_t localPort);

// Where the latency probe connects: a host (an IPv6 literal without its
// brackets; empty for the local machine) and a port in decimal digits.
struct ProbeTarget {
  std::string host;
  std::string port;
};

// The probe target for a parsed URL: its host without an IPv6 literal's
// brackets, and the port it connects to. Fails for a port beyond 65535.
Result<ProbeTarget> probeTarget(const Url& url);

// What the sampler needs of the operating system. Each one implements these
// in its own metrics_<os>.cpp (metrics_linux.cpp, metrics_windows.cpp); none
// of them logs, caches or keeps anything between calls.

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

// Opens and at once closes a TCP connection to `target`; name resolution and
// connect together get at most `limit`.
Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit);

// The five measures of a sample, each with its fallback already applied, in
// the order collectMetrics takes them. Separate so that tests and benchmarks
// can take one without the others.

inline constexpr std::chrono::nanoseconds kProcessorWindow{100'000'000};
inline constexpr std::chrono::nanoseconds kConnectLimit{3'000'000'000};

std::int8_t measureProcessorLoad();
std::int8_t measureMemoryLoad();
std::int64_t measureConnections();
TrafficTotals measureTraffic();
// Where the latency probe connects for a control URL; fails when the URL does
// not parse.
Result<ProbeTarget> latencyTarget(std::string_view controlUrl);
// -1 when the URL does not parse or the connect fails.
std::int64_t measureLatency(std::string_view controlUrl);

// The portable half of the connect probe: name resolution bounded by the
// probe's deadline, and the order of attempts. The socket work itself is per
// operating system.

using ProbeClock = std::chrono::steady_clock;

// Name resolution cannot be interrupted, so `resolve` runs on a thread of its
// own that is abandoned, not joined, when the deadline passes first. What it
// captures must therefore be owned by it. Without a thread there is no
// resolution: that probe fails, the sample goes out with its fallback.
template <class Addresses, class Resolve>
Result<Addresses> resolveBefore(ProbeClock::time_point deadline, Resolve resolve) {
  // Shared, because the caller may give up and leave before the thread is done.
  struct Resolution {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<Addresses>> result;
  };
  auto resolution = std::make_shared<Resolution>();
  const Status started = startDetachedThread(
      [resolution, resolve = std::move(resolve)] {
        auto result = resolve();
        std::lock_guard lock(resolution->mutex);
        resolution->result.emplace(std::move(result));
        resolution->done.notify_all();
      },
      stacks::kNameResolution);
  if (!started) return failure("name resolution: " + started.error());
  std::unique_lock lock(resolution->mutex);
  if (!resolution->done.wait_until(lock, deadline,
                                   [&] { return resolution->result.has_value(); })) {
    return failure("name resolution timed out");
  }
  return std::move(*resolution->result);
}

// One address a resolver found, in the platform's socket address storage.
template <class Storage>
struct ResolvedAddress {
  Storage storage{};
  std::size_t length = 0;
};

// The addresses of a resolver's list (getaddrinfo's or GetAddrInfoW's), in its
// order, leaving out any too large for the storage; fails for none.
template <class Storage, class Entry>
Result<std::vector<ResolvedAddress<Storage>>> resolvedAddresses(const Entry* list) {
  std::vector<ResolvedAddress<Storage>> addresses;
  for (const Entry* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(Storage)) continue;
    ResolvedAddress<Storage> address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty()) return failure("name resolution: no address");
  return addresses;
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
