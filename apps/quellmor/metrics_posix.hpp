#pragma once

// The TCP connect probe, with name resolution injectable so that a resolver
// that outlasts the limit can be tested.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/result.hpp"

namespace quellmor::metrics::posix {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

using Resolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host,
                                                                  const std::string& port)>;

// getaddrinfo for a TCP stream; an empty host means the local machine.
Result<std::vector<SocketAddress>> resolveWithGetaddrinfo(const std::string& host,
                                                          const std::string& port);

Status connectWithin(std::string_view address, std::chrono::nanoseconds limit,
                     const Resolver& resolve);

}  // namespace quellmor::metrics::posix
