/*
 * Opens a TCP connection to a "host:port" text within one overall time limit and closes it again,
 * reporting only whether it worked. The address is split, the name is resolved on a separate
 * thread, and the resulting addresses are tried in turn until one accepts. A single deadline,
 * fixed at the start on the steady clock, covers both resolving and connecting, so slow resolution
 * leaves less time for the connects. The resolver is a parameter of the inner connectWithin; the
 * public one passes getaddrinfo.
 */
#include "quellmor/metrics_posix.hpp"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "quellmor/metrics_platform.hpp"

namespace quellmor::metrics {
namespace posix {
namespace {

using Clock = std::chrono::steady_clock;

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What the resolving thread hands back. Shared, because the caller may give
// up and leave before the thread is done.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done;
  // Empty until the thread has finished; read and written under the mutex.
  std::optional<Result<std::vector<SocketAddress>>> result;
};

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that
// is abandoned, not joined, when the limit passes first.
Result<std::vector<SocketAddress>> resolveBefore(Clock::time_point deadline,
                                                 const Resolver& resolve, const std::string& host,
                                                 const std::string& port) {
  auto resolution = std::make_shared<Resolution>();
  try {
    // Everything is captured by value, since the detached thread may outlive this call and the
    // caller's strings. The shared pointer keeps the mutex and the condition alive for it.
    std::thread([resolution, resolve, host, port] {
      auto result = resolve(host, port);
      std::lock_guard lock(resolution->mutex);
      resolution->result.emplace(std::move(result));
      resolution->done.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return failure(std::string("cannot start resolver: ") + error.what());
  }
  std::unique_lock lock(resolution->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wakeups.
  if (!resolution->done.wait_until(lock, deadline,
                                   [&] { return resolution->result.has_value(); })) {
    return failure("name resolution timed out");
  }
  return std::move(*resolution->result);
}

// Owns one descriptor, so that each return path of connectOne closes it; copying is disabled
// because two owners would close it twice.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);  // a failed close changes nothing here
  }
  int get() const { return fd_; }

private:
  int fd_;
};

Status connectOne(const SocketAddress& address, Clock::time_point deadline) {
  Socket socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failure(std::string("socket: ") + std::strerror(errno));
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
                address.length) == 0) {
    return success();
  }
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR)
    return failure(std::string("connect: ") + std::strerror(errno));
  pollfd waiting{socket.get(), POLLOUT, 0};
  for (;;) {
    // Recomputed each round, so interrupted polls do not extend the deadline. Rounding up turns
    // 0.4 ms into 1 ms; rounding down would give 0 and report a timeout too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("connect timed out");
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return failure(std::string("poll: ") + std::strerror(errno));
  }
  // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, otherwise
  // the error that connect would have returned.
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  if (error != 0) return failure(std::string("connect: ") + std::strerror(error));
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
  // A null host without AI_PASSIVE resolves to the loopback address, which is how an empty host
  // comes to mean the local machine.
  const int status =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (status != 0) return failure(std::string("name resolution: ") + ::gai_strerror(status));
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return failure("name resolution: no address");
  return addresses;
}

Result<std::pair<std::string, std::string>> splitAddress(std::string_view address) {
  // The last colon separates the port, because an IPv6 literal has colons of its own: "[::1]:443"
  // gives "::1" and "443".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return failure("address without port");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  // The digit and length checks run first, so stoul gets one to five digits and cannot throw.
  if (!allDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return failure("bad port");
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return failure("bad IPv6 literal");
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(port)};
}

Status connectWithin(std::string_view address, std::chrono::nanoseconds limit,
                     const Resolver& resolve) {
  const auto deadline = Clock::now() + limit;
  const auto parts = splitAddress(address);
  if (!parts) return failure(parts.error());
  const auto& [host, port] = *parts;
  const auto addresses = resolveBefore(deadline, resolve, host, port);
  if (!addresses) return failure(addresses.error());
  // In the resolver's order, each address getting an equal share of what is
  // left, so that one silent address cannot use up the whole limit.
  std::string lastError = "no address";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return failure("connect timed out");
    // Dividing by the addresses still to try passes unused time on: with 3 s and three addresses
    // the first gets 1 s, and if it is refused at once the second gets about 1.5 s. The last one
    // gets all that remains.
    const auto share = left / static_cast<long>(addresses->size() - i);
    const auto attempt = connectOne((*addresses)[i], Clock::now() + share);
    if (attempt) return success();
    lastError = attempt.error();
  }
  return failure(lastError);
}

}  // namespace posix

Status connectWithin(std::string_view address, std::chrono::nanoseconds limit) {
  return posix::connectWithin(address, limit, posix::resolveWithGetaddrinfo);
}

}  // namespace quellmor::metrics
