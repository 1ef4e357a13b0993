// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/handle.hpp"
#include "quellmor/metrics_internal.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor::metrics {
namespace {

using Clock = ProbeClock;

using SocketAddress = ResolvedAddress<sockaddr_storage>;
using Addresses = std::vector<SocketAddress>;

// The static runs WSAStartup once, even with several threads arriving together, and keeps a
// failure as well: later calls do not try again.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

Result<Addresses> resolve(const std::string& host, const std::string& port) {
  addrinfoW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfoW* found = nullptr;
  // Named variables keep the wide text alive while GetAddrInfoW reads the pointers into it.
  const std::wstring wideHost = windows::wideFromUtf8(host);
  const std::wstring widePort = windows::wideFromUtf8(port);
  const int status =
      GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), widePort.c_str(), &hints, &found);
  if (status != 0) return failure(callFailed("name resolution", status));
  Result<Addresses> addresses = resolvedAddresses<sockaddr_storage>(found);
  FreeAddrInfoW(found);
  return addresses;
}

void closeSocket(SOCKET socket) {
  closesocket(socket);
}
using Socket = OwnedHandle<SOCKET, INVALID_SOCKET, closeSocket>;

// Starts a non-blocking connect and waits with select until the socket shows up as writable
// (connected) or in the exception set (failed).
Status connectOne(const SocketAddress& address, Clock::time_point deadline) {
  // Not inheritable: a restarted agent must not hold the probe's socket.
  Socket socket(WSASocketW(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (socket.get() == INVALID_SOCKET) return failure(callFailed("socket", WSAGetLastError()));
  u_long nonBlocking = 1;
  if (ioctlsocket(socket.get(), FIONBIO, &nonBlocking) != 0) {
    return failure(callFailed("ioctlsocket", WSAGetLastError()));
  }
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage),
              static_cast<int>(address.length)) == 0) {
    return success();
  }
  // WSAEWOULDBLOCK only says that the connect is under way; other codes are final.
  if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
    return failure(callFailed("connect", error));
  }
  for (;;) {
    // Microseconds, as timeval wants them: 1.5 s left is 1500000, split into 1 s and 500000 us.
    // Rounding up keeps a last fraction from becoming a zero wait.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("connect timed out");
    // select overwrites both sets, so they are filled again in each round.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(socket.get(), &writable);
    FD_SET(socket.get(), &failed);
    timeval wait{static_cast<long>(left.count() / 1000000),
                 static_cast<long>(left.count() % 1000000)};
    // Winsock ignores the first argument. Without the exception set a refused connect would go
    // unnoticed until the deadline, since Windows does not report it as writable.
    const int ready = select(0, nullptr, &writable, &failed, &wait);
    if (ready < 0) return failure(callFailed("select", WSAGetLastError()));
    // Back to the top, where the deadline check decides whether time is really up.
    if (ready == 0) continue;
    if (FD_ISSET(socket.get(), &writable)) return success();
    int error = 0;
    int length = sizeof error;
    getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
    // If SO_ERROR yields 0, a refusal is reported instead, so that the failure does not carry the
    // code for success.
    return failure(callFailed("connect", error != 0 ? error : WSAECONNREFUSED));
  }
}

}  // namespace

// The deadline is taken first, so Winsock startup and resolution count against the limit. Winsock
// must be ready before the resolver thread calls GetAddrInfoW.
Status connectWithin(const ProbeTarget& target, std::chrono::nanoseconds limit) {
  const auto deadline = ProbeClock::now() + limit;
  if (!winsockReady()) return failure("Winsock unavailable");
  // The target is copied into the lambda because the thread may still use it after this call has
  // timed out.
  const auto addresses =
      resolveBefore<Addresses>(deadline, [target] { return resolve(target.host, target.port); });
  if (!addresses) return failure(addresses.error());
  return connectInTurn(*addresses, deadline, connectOne);
}

}  // namespace quellmor::metrics
