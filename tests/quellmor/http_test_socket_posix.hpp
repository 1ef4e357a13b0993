#pragma once

// The few socket calls the loopback test server makes, on BSD sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace quellmor::testing::loopback {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// Nothing to start on POSIX systems.
struct SocketLibrary {
  bool started = true;
};

inline std::string lastError(std::string_view call) {
  return std::string(call) + ": " + std::strerror(errno);
}

inline void closeSocket(Socket socket) {
  ::close(socket);
}

inline Socket newStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Waits up to `milliseconds` for the socket to be readable (or, when
// `write`, writable).
inline bool ready(Socket socket, bool write, int milliseconds) {
  pollfd entry{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  return ::poll(&entry, 1, milliseconds) > 0;
}

inline Socket acceptConnection(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

inline long receiveSome(Socket socket, char* buffer, std::size_t size) {
  return ::recv(socket, buffer, size, 0);
}

// A peer that has gone raises no signal; a full buffer is retried, not waited
// on, so that the server's stop is seen.
inline long sendSome(Socket socket, std::string_view bytes, bool& retry) {
  const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  retry = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  return sent;
}

}  // namespace quellmor::testing::loopback
