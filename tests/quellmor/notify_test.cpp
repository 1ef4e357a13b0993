// The service manager's notifications: the datagram on the wire (path and
// abstract addresses), what the agent says when, and the watchdog time it asks
// for. A socket of the test's own stands for the manager.

#include "quellmor/notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "notify_manager.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::Environment;
using testing::Manager;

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
    notify::handOver(4242);
    EXPECT_EQ(manager.receive(), "MAINPID=4242");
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
  notify::handOver(4242);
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

// A copy gives up the WATCHDOG_PID that names its parent, so that it pings
// once it is the main process; one that names someone else stays, as does
// everything when no manager listens.
TEST(NotifyWithheldFromCopy, OnlyAWatchdogPidNamingThisProcessUnderAManager) {
  struct Case {
    const char* socket;
    const char* pid;
    bool withheld;
  };
  const Case cases[] = {
      {"/run/notify", "4242", true},   {"@notify", "4242", true},  {"/run/notify", "4243", false},
      {"/run/notify", nullptr, false}, {"/run/notify", "", false}, {"/run/notify", "42x", false},
      {nullptr, "4242", false},        {"", "4242", false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> expected =
        c.withheld ? std::vector<std::string>{"WATCHDOG_PID"} : std::vector<std::string>{};
    EXPECT_EQ(notify::withheldFromCopy(c.socket, c.pid, 4242), expected)
        << (c.socket ? c.socket : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

}  // namespace
}  // namespace quellmor
