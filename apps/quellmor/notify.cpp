/*
 * Tells a service manager, over the socket named in NOTIFY_SOCKET, that the agent is ready, alive,
 * stopping or replaced by another process. The environment is read at each call, and without that
 * variable nothing is sent. ready also passes on a watchdog time derived from the agent's own
 * intervals, which the watchdog messages then have to keep up with.
 */
#include "quellmor/notify.hpp"

#include <charconv>
#include <cstdlib>

#include "quellmor/notify_os.hpp"

namespace quellmor::notify {

namespace {

constexpr std::chrono::seconds kSampleBound{4};
constexpr std::chrono::seconds kMargin{10};

// Accepts a whole decimal number above zero; "12x", " 5", "0", "-3" and values too big for 64 bits
// give nothing.
std::optional<std::int64_t> positiveNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view view(text);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size() || value <= 0) return std::nullopt;
  return value;
}

void tell(std::string_view message) {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (address == nullptr || *address == '\0') return;
  // The manager learns nothing when a message is lost; the agent goes on.
  (void)send(address, message);
}

}  // namespace

std::chrono::microseconds watchdogTime(std::chrono::nanoseconds heartbeatInterval,
                                       std::chrono::nanoseconds requestTimeout) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Without a positive timeout the length of a cycle has no bound to calculate from, so the result
  // is 0.
  if (requestTimeout <= std::chrono::nanoseconds::zero()) return microseconds::zero();
  const auto cycle = duration_cast<microseconds>(heartbeatInterval) +
                     duration_cast<microseconds>(requestTimeout) + kSampleBound;
  // Leaves room for two full cycles: a 30 s heartbeat and a 10 s timeout make a cycle of 44 s with
  // the sample bound, and 2 * 44 + 10 = 98 s.
  return 2 * cycle + kMargin;
}

bool watchdogWanted(const char* watchdogUsec, const char* watchdogPid, std::int64_t self) {
  if (!positiveNumber(watchdogUsec)) return false;
  // With no process named, the watchdog applies to whoever reads the variable; otherwise only to
  // that process, and an unreadable number matches nobody.
  if (watchdogPid == nullptr || *watchdogPid == '\0') return true;
  const auto pid = positiveNumber(watchdogPid);
  return pid && *pid == self;
}

std::string readyMessage(bool watched, std::chrono::microseconds watchdog) {
  std::string message = "READY=1";
  if (watched) message += "\nWATCHDOG_USEC=" + std::to_string(watchdog.count());
  return message;
}

void ready(std::chrono::nanoseconds heartbeatInterval, std::chrono::nanoseconds requestTimeout) {
  const bool watched =
      watchdogWanted(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), processId());
  tell(readyMessage(watched, watchdogTime(heartbeatInterval, requestTimeout)));
}

void stopping() {
  tell("STOPPING=1");
}

void handOver(std::int64_t pid) {
  tell("MAINPID=" + std::to_string(pid));
}

// Names the variables to leave out of a copy's environment. WATCHDOG_PID holding this process's
// number would make watchdogWanted false in the copy, which has another number; without it the
// copy counts as watched.
std::vector<std::string> withheldFromCopy(const char* socket, const char* watchdogPid,
                                          std::int64_t self) {
  if (socket == nullptr || *socket == '\0') return {};
  const auto pid = positiveNumber(watchdogPid);
  if (!pid || *pid != self) return {};
  return {"WATCHDOG_PID"};
}

std::vector<std::string> withheldFromCopy() {
  return withheldFromCopy(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_PID"), processId());
}

void watchdog() {
  if (watchdogWanted(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), processId())) {
    tell("WATCHDOG=1");
  }
}

}  // namespace quellmor::notify
