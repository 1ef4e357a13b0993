#pragma once

// The few socket calls the loopback test server makes, on Winsock.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <string>
#include <string_view>

namespace quellmor::testing::loopback {

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;

// Winsock counts its users: each server holds it for its lifetime.
struct SocketLibrary {
  SocketLibrary() {
    WSADATA data{};
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    if (started) WSACleanup();
  }
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;
  bool started = false;
};

inline std::string lastError(std::string_view call) {
  return std::string(call) + ": Winsock error " + std::to_string(WSAGetLastError());
}

inline void closeSocket(Socket socket) {
  ::closesocket(socket);
}

inline Socket newStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM, IPPROTO_TCP);
}

// Waits up to `milliseconds` for the socket to be readable (or, when
// `write`, writable).
inline bool ready(Socket socket, bool write, int milliseconds) {
  WSAPOLLFD entry{socket, static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&entry, 1, milliseconds) > 0;
}

inline Socket acceptConnection(Socket listener) {
  return ::accept(listener, nullptr, nullptr);
}

inline long receiveSome(Socket socket, char* buffer, std::size_t size) {
  return ::recv(socket, buffer, static_cast<int>(size), 0);
}

// Written only once the socket is writable, so a blocking send returns at once.
inline long sendSome(Socket socket, std::string_view bytes, bool& retry) {
  retry = false;
  return ::send(socket, bytes.data(), static_cast<int>(bytes.size()), 0);
}

}  // namespace quellmor::testing::loopback
