#pragma once

// The platform-free half of the connect probe: address splitting, name
// resolution bounded by the probe's deadline, and the order of attempts. The
// socket work itself is per platform.

#include <chrono>
#include <condition_variable>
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
