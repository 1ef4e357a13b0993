/*
 * Tells whether a TCP connection to a target can be opened within a time limit on POSIX systems.
 * connectWithin fixes one deadline, has the host resolved on a thread that may be left behind, and
 * passes the addresses to connectInTurn, which gives connectOne a share of the time left for each
 * attempt. Slow resolution therefore leaves less time for connecting.
 */
#include "quellmor/metrics_probe_posix.hpp"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/platform_posix.hpp"

namespace quellmor::metrics {
namespace posix {
namespace {

using Clock = ProbeClock;

// Starts a non-blocking connect, waits with poll for the socket to become ready, then takes the
// outcome from SO_ERROR.
Status connectOne(const SocketAddress& address, Clock::time_point deadline) {
  FileDescriptor socket(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failure(callFailed("socket", errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                static_cast<socklen_t>(address.length)) == 0) {
    return success();
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return failure(callFailed("connect", errno));
  pollfd waiting{socket.get(), POLLOUT, 0};
  for (;;) {
    // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as expired. Worked out anew
    // in each round, because an interrupted poll starts over.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("connect timed out");
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return failure(callFailed("poll", errno));
  }
  // A refused connect ends the poll too, so readiness alone does not mean success.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) return failure(callFailed("connect", error));
  return success();
}

}  // namespace

Result<std::vector<SocketAddress>> resolveWithGetaddrinfo(const std::string& host,
                                                          const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return failure(std::string("name resolution: ") + ::gai_strerror(status));
  // The list is freed next, so the result must own its addresses.
  Result<std::vector<SocketAddress>> addresses = resolvedAddresses<sockaddr_storage>(found);
  ::freeaddrinfo(found);
  return addresses;
}

Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit,
                     const Resolver& resolve) {
  const auto deadline = ProbeClock::now() + limit;
  // Captured by copy, since the thread may outlive this call and the references passed to it.
  const auto addresses = resolveBefore<std::vector<SocketAddress>>(
      deadline, [resolve, target] { return resolve(target.host, target.port); });
  if (!addresses) return failure(addresses.error());
  return connectInTurn(*addresses, deadline, connectOne);
}

}  // namespace posix

Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit) {
  return posix::connectWithin(target, limit, posix::resolveWithGetaddrinfo);
}

}  // namespace quellmor::metrics
