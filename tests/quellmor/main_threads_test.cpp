// The entry point's threads when the system refuses them: without the
// heartbeat thread the agent ends with its own status after an error line;
// without the shutdown's watchdog it warns and goes on. Each case runs in a
// child process, since both paths may end the process.

#include "quellmor/main_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "quellmor/main_console.hpp"
#include "quellmor/thread.hpp"
#include "thread_refusal.hpp"
#include "wait_until.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  ThreadStarter starter;
  int status;
  std::string printed;  // a pattern for the child's standard error
};

const std::string kNothing = "^$";

std::string logged(const char* level, std::string_view message) {
  return std::string(level) + "\t.*\t" + std::string(message) + "\t\\{\"error\": \"" +
         testing::kThreadRefusal + "\"\\}";
}

constexpr int kCycleRan = 7;
constexpr int kCycleNeverRan = 8;

[[noreturn]] void startCycleAndReport(ThreadStarter starter) {
  const ScopedThreadStarter scope(starter);
  Log log;
  ConsoleHost host(0, nullptr);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  startHeartbeatThread([ran] { *ran = true; }, log, host);
  testing::waitUntil([&] { return ran->load(); }, 10s);
  std::_Exit(*ran ? kCycleRan : kCycleNeverRan);
}

TEST(HeartbeatThreadDeathTest, ARefusalEndsTheAgentWithItsOwnStatusAfterAnErrorLine) {
  const Case cases[] = {
      {"started", systemThreadStarter, kCycleRan, kNothing},
      {"refused", testing::refuseThread, kExitNoHeartbeatThread,
       logged("ERROR", events::kStartHeartbeatFailed)},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(startCycleAndReport(c.starter), ::testing::ExitedWithCode(c.status), c.printed)
        << c.name;
  }
}

constexpr std::chrono::milliseconds kBound{50};
constexpr int kOutlivedTheBound = 9;

[[noreturn]] void boundAndOutlive(ThreadStarter starter) {
  const ScopedThreadStarter scope(starter);
  Log log;
  ConsoleHost host(0, nullptr);
  boundShutdown(kBound, log, host);
  std::this_thread::sleep_for(40 * kBound);
  std::_Exit(kOutlivedTheBound);
}

TEST(ShutdownWatchdogDeathTest, ARefusalIsAWarningAndTheShutdownGoesOnUnbounded) {
  const Case cases[] = {
      {"started", systemThreadStarter, 0, kNothing},
      {"refused", testing::refuseThread, kOutlivedTheBound,
       logged("WARN", events::kStartShutdownWatchdogFailed)},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(boundAndOutlive(c.starter), ::testing::ExitedWithCode(c.status), c.printed)
        << c.name;
  }
}

}  // namespace
}  // namespace quellmor
