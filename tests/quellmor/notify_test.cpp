// The service manager's notifications: the datagram on the wire (path and
// abstract addresses), what the agent says when, and the watchdog time it asks
// for. A socket of the test's own stands for the manager.

#include "quellmor/notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace quellmor {
namespace {

using namespace std::chrono_literals;

// A datagram socket bound to a fresh address: a file under the test's
// temporary folder, or an abstract name.
class Manager {
public:
  explicit Manager(bool abstract) {
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string unique =
        "quellmor-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      name_ = "@" + unique;
      std::memcpy(address.sun_path + 1, unique.data(), unique.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + unique.size());
    } else {
      const char* folder = std::getenv("TMPDIR");
      name_ = std::string(folder && *folder ? folder : "/tmp") + "/" + unique;
      ::unlink(name_.c_str());
      std::memcpy(address.sun_path, name_.data(), name_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    }
    bound_ = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Manager() {
    ::close(descriptor_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within `wait`.
  std::optional<std::string> receive(std::chrono::milliseconds wait = 2000ms) {
    pollfd ready{descriptor_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

private:
  static inline int counter_ = 0;
  int descriptor_ = -1;
  std::string name_;
  bool bound_ = false;
};

// Sets or clears the manager's variables for one test, and clears them after.
class Environment {
public:
  Environment(const char* socket, const char* watchdogUsec, const char* watchdogPid) {
    set("NOTIFY_SOCKET", socket);
    set("WATCHDOG_USEC", watchdogUsec);
    set("WATCHDOG_PID", watchdogPid);
  }
  ~Environment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }

private:
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(NotifySend, DeliversOneDatagramToAPathOrAnAbstractAddress) {
  for (const bool abstract : {false, true}) {
    Manager manager(abstract);
    ASSERT_TRUE(manager.bound()) << manager.name();
    const Status sent = notify::send(manager.name(), "READY=1");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(manager.receive(), "READY=1") << manager.name();
  }
}

TEST(NotifySend, FailsForAnAddressItCannotUse) {
  const char* const addresses[] = {"", "relative/socket", "/nonexistent-folder/notify"};
  for (const char* address : addresses) {
    EXPECT_FALSE(notify::send(address, "READY=1")) << address;
  }
  EXPECT_FALSE(notify::send("/" + std::string(200, 'x'), "READY=1"))
      << "a name longer than sun_path";
}

TEST(Notify, SaysReadyStoppingAndPingsOnlyWhenWatched) {
  Manager manager(false);
  ASSERT_TRUE(manager.bound());
  const std::string self = std::to_string(::getpid());
  {
    const Environment watched(manager.name().c_str(), "90000000", self.c_str());
    notify::ready(30s, 10s);
    EXPECT_EQ(manager.receive(), "READY=1\nWATCHDOG_USEC=98000000");
    notify::watchdog();
    EXPECT_EQ(manager.receive(), "WATCHDOG=1");
    notify::stopping();
    EXPECT_EQ(manager.receive(), "STOPPING=1");
  }
  {
    // The watchdog is another process's (a copy started by a restart
    // inherits the variables): this one neither asks nor pings.
    const Environment other(manager.name().c_str(), "90000000", "1");
    notify::ready(30s, 10s);
    EXPECT_EQ(manager.receive(), "READY=1");
    notify::watchdog();
    EXPECT_EQ(manager.receive(200ms), std::nullopt);
  }
  {
    const Environment unwatched(manager.name().c_str(), nullptr, nullptr);
    notify::watchdog();
    EXPECT_EQ(manager.receive(200ms), std::nullopt);
  }
}

TEST(Notify, DoesNothingWithoutANotificationSocket) {
  Manager manager(false);
  ASSERT_TRUE(manager.bound());
  const std::string self = std::to_string(::getpid());
  const Environment none(nullptr, "90000000", self.c_str());
  notify::ready(30s, 10s);
  notify::watchdog();
  notify::stopping();
  EXPECT_EQ(manager.receive(200ms), std::nullopt);
}

TEST(NotifyWatchdogTime, TwiceTheLongestCycleWithAMarginOrNoneWithoutATimeLimit) {
  struct Case {
    std::chrono::nanoseconds interval, timeout;
    std::chrono::microseconds expected;
  };
  const Case cases[] = {
      {30s, 10s, 98s},    // the defaults: 2 x (30 + 10 + 4) + 10
      {1s, 5s, 30s},      // the booted tests' schedule
      {300s, 10s, 638s},  // a long interval is never cut short
      {30s, 0s, 0s},      // no time limit: not watched
      {30s, -5s, 0s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::watchdogTime(c.interval, c.timeout), c.expected)
        << c.interval.count() << " " << c.timeout.count();
  }
}

TEST(NotifyWatchdogWanted, PositiveTimeAndThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    bool expected;
  };
  const Case cases[] = {
      {"90000000", nullptr, true}, {"90000000", "", true},     {"90000000", "4242", true},
      {"90000000", "4243", false}, {"90000000", "42x", false}, {nullptr, "4242", false},
      {"", nullptr, false},        {"0", nullptr, false},      {"-5", nullptr, false},
      {"9x", nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notify::watchdogWanted(c.usec, c.pid, 4242), c.expected)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace quellmor
