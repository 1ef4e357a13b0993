#pragma once

#include <cstddef>
#include <functional>

#include "quellmor/result.hpp"

namespace quellmor {

// The stack each of the agent's threads gets. The C library's default (8 MiB
// with glibc) is committed memory on a node with strict overcommit, charged
// in full whatever the thread uses. Each size is four times the deepest use
// that bench/stack_bench.py measured on x86-64 (in the comments: the default
// build on OpenSSL / the lean build on mbed TLS, control block and TLS
// included), rounded up to a power of two; the system's minimum (128 KiB on
// arm64) wins where it is larger. Under AddressSanitizer, whose frames are
// larger, the heartbeat cycle still ran on 48 KiB.
namespace stacks {
// Heartbeat cycle: metrics sample, HTTPS exchange with its TLS handshake,
// answers of 10,000 commands and of 20,000-deep nesting, warn lines with
// their stack traces. Measured 24 / 20 KiB.
inline constexpr std::size_t kHeartbeat = 128 << 10;
// Shutdown watchdog: a sleep and an exit; four times glibc's minimum on
// x86-64 (16 KiB), which is more than it can use.
inline constexpr std::size_t kWatchdog = 64 << 10;
// Name resolution of the latency probe (the C library's resolver, /etc/hosts
// and DNS). Measured 12 / 12 KiB.
inline constexpr std::size_t kNameResolution = 64 << 10;
// Threads that libraries start without saying how large: libcurl's resolver,
// the same work as the probe's (measured 12 / 12 KiB). It becomes the
// process's default, so every thread started without a size gets it (in
// tests, std::thread's, whose servers keep 64 KiB buffers on the stack):
// musl's default size, twice the resolver's.
inline constexpr std::size_t kLibrary = 128 << 10;
// WinHTTP exchange, with the system's TLS: a reservation, which Windows
// commits page by page as the thread touches it; not measured, so twice the
// heartbeat's.
inline constexpr std::size_t kExchange = 256 << 10;
}  // namespace stacks

// Starts `task` on a thread of its own with a stack of `stackBytes`, that
// nobody joins. The system refuses a thread when a limit is reached (on Linux
// the user's process limit counts threads too); the refusal comes back as a
// failure with the system's reason, so that every caller decides whether it
// can do without the thread.
Status startDetachedThread(std::function<void()> task, std::size_t stackBytes);

// How startDetachedThread starts a thread. A real system refuses only under a
// limit set from outside the process; tests put a starter of their own in
// place to reach each caller's handling of a refusal.
using ThreadStarter = Status (*)(std::function<void()> task, std::size_t stackBytes);

// The system's own starter.
Status systemThreadStarter(std::function<void()> task, std::size_t stackBytes);

// Puts `starter` in place for its lifetime, then the one it replaced back.
class ScopedThreadStarter {
public:
  explicit ScopedThreadStarter(ThreadStarter starter);
  ~ScopedThreadStarter();
  ScopedThreadStarter(const ScopedThreadStarter&) = delete;
  ScopedThreadStarter& operator=(const ScopedThreadStarter&) = delete;

private:
  ThreadStarter replaced_;
};

}  // namespace quellmor
