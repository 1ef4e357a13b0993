#pragma once

// The TCP connect probe, with name resolution injectable so that a resolver
// that outlasts the limit can be tested.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/result.hpp"

namespace quellmor::metrics::posix {

using SocketAddress = ResolvedAddress<sockaddr_storage>;

using Resolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host,
                                                                  const std::string& port)>;

// getaddrinfo for a TCP stream; an empty host means the local machine.
Result<std::vector<SocketAddress>> resolveWithGetaddrinfo(const std::string& host,
                                                          const std::string& port);

Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit,
                     const Resolver& resolve);

}  // namespace quellmor::metrics::posix
