#pragma once

// The TCP connect probe, with name resolution injectable so that a resolver
// that outlasts the limit can be tested.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/handle.hpp"
#include "quellmor/metrics_internal.hpp"
#include "quellmor/result.hpp"

namespace quellmor::metrics::posix {

inline void closeDescriptor(int fd) {
  ::close(fd);
}
using FileDescriptor = OwnedHandle<int, -1, closeDescriptor>;

// "what: " and the system's text for the error `code`.
inline std::string errnoText(const char* what, int code = errno) {
  return std::string(what) + ": " + std::strerror(code);
}

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

using Resolver = std::function<Result<std::vector<SocketAddress>>(const std::string& host,
                                                                  const std::string& port)>;

// getaddrinfo for a TCP stream; an empty host means the local machine.
Result<std::vector<SocketAddress>> resolveWithGetaddrinfo(const std::string& host,
                                                          const std::string& port);

Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit,
                     const Resolver& resolve);

}  // namespace quellmor::metrics::posix
