/*
 * Sends one datagram per call to a Unix domain socket and supplies the process id, keeping no
 * state between calls: the descriptor opened for a message is closed again when its owner goes out
 * of scope.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "quellmor/handle.hpp"
#include "quellmor/notify.hpp"
#include "quellmor/notify_os.hpp"

namespace quellmor::notify {

namespace {

void closeDescriptor(int descriptor) {
  ::close(descriptor);
}
using FileDescriptor = OwnedHandle<int, -1, closeDescriptor>;

}  // namespace

std::int64_t processId() {
  return ::getpid();
}

Status send(std::string_view address, std::string_view message) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  if (address.empty() || (address[0] != '/' && address[0] != '@')) {
    return failure("notification socket: not a path or an abstract address");
  }
  // One byte stays free, so a path always keeps the terminator that zero-initializing `target` put
  // there.
  if (address.size() > sizeof(target.sun_path) - 1)
    return failure("notification socket: name too long");
  std::memcpy(target.sun_path, address.data(), address.size());
  // An abstract address begins with a zero byte and has no terminator.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (address[0] == '@') {
    target.sun_path[0] = '\0';
  } else {
    // A path's length counts its terminator: "/run/n" adds 7 bytes to the offset, "@run/n" only 6,
    // since a trailing zero would become part of an abstract name.
    ++length;
  }
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return failure(std::string("notification socket: ") + std::strerror(errno));
  const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&target), length);
  if (sent < 0) return failure(std::string("notification: ") + std::strerror(errno));
  return success();
}

}  // namespace quellmor::notify
