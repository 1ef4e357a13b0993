// The console host's restart under a service manager: the copy it starts is
// named to the manager as the main process, and takes the watchdog over. A
// socket of the test's own stands for the manager; the copy is a script that
// writes down its process id and the watchdog variables it inherited.

#include "quellmor/main_console.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "emulation.hpp"
#include "notify_manager.hpp"
#include "scratch_directory.hpp"
#include "wait_until_posix.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::Environment;
using testing::Manager;

class ConsoleHostCopy : public ::testing::Test {
protected:
  void SetUp() override {
    copy_ = dir_ + "/copy";
    std::ofstream(copy_)
        << "#!/bin/sh\n"
           "echo \"$$ ${WATCHDOG_PID-unset} ${WATCHDOG_USEC-unset}\" > \"$OUT.tmp\"\n"
           "mv \"$OUT.tmp\" \"$OUT\"\n";
    chmod(copy_.c_str(), 0755);
    ::setenv("OUT", (dir_ + "/report").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("OUT"); }

  // What the copy wrote: "<pid> <WATCHDOG_PID> <WATCHDOG_USEC>", once it has
  // ended (bounded); the copy is reaped by the pid it wrote down.
  std::string copyReport() const {
    const std::string path = dir_ + "/report";
    if (!testing::waitUntil([&] { return std::filesystem::exists(path); }, 10s)) return "";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string report = text.str();
    if (!report.empty() && report.back() == '\n') report.pop_back();
    const pid_t pid = static_cast<pid_t>(std::atoll(report.c_str()));
    EXPECT_GT(pid, 0) << report;
    if (pid > 0) {
      EXPECT_EQ(testing::waitForExit(pid, 10s), 0) << "the copy did not end";
    }
    return report;
  }

  Status startCopy(const std::string& program) {
    char name[] = "quellmor";
    char* argv[] = {name, nullptr};
    ConsoleHost host(1, argv);
    return host.startCopy(program, {program});
  }

  testing::ScratchDirectory scratch_{"console"};
  std::string dir_ = scratch_.path().string();
  std::string copy_;
};

TEST_F(ConsoleHostCopy, NamesTheCopyAsMainProcessAndHandsItTheWatchdog) {
  Manager manager(false);
  ASSERT_TRUE(manager.bound()) << manager.name();
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* what;
    bool notifySocket;
    std::string watchdogPid;
    bool handedOver;
    std::string inheritedPid;  // WATCHDOG_PID as the copy sees it
  };
  const Case cases[] = {
      {"watched by a manager", true, self, true, "unset"},
      {"a manager that watches another process", true, "1", true, "1"},
      {"no manager: nothing said, nothing changed", false, self, false, self},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Environment environment(c.notifySocket ? manager.name().c_str() : nullptr, "30000000",
                                  c.watchdogPid.c_str());
    const Status started = startCopy(copy_);
    ASSERT_TRUE(started) << started.error();
    const std::string report = copyReport();
    std::istringstream fields(report);
    std::string pid, watchdogPid, watchdogUsec;
    fields >> pid >> watchdogPid >> watchdogUsec;
    ASSERT_FALSE(pid.empty()) << "the copy wrote no report";
    EXPECT_EQ(watchdogPid, c.inheritedPid);
    EXPECT_EQ(watchdogUsec, "30000000");
    if (c.handedOver) {
      EXPECT_EQ(manager.receive(), "MAINPID=" + pid);
    }
    EXPECT_EQ(manager.receive(200ms), std::nullopt) << "one message at most";
    std::filesystem::remove(dir_ + "/report");
  }
}

TEST_F(ConsoleHostCopy, CopyThatCannotStartIsNotNamed) {
  if (const auto emulator = emulation::emulatorName()) {
    GTEST_SKIP() << "qemu-user reports every posix_spawn as started (" << *emulator << ")";
  }
  Manager manager(false);
  ASSERT_TRUE(manager.bound()) << manager.name();
  const std::string self = std::to_string(::getpid());
  const Environment environment(manager.name().c_str(), "30000000", self.c_str());
  EXPECT_FALSE(startCopy(dir_ + "/missing"));
  EXPECT_EQ(manager.receive(200ms), std::nullopt);
}

}  // namespace
}  // namespace quellmor
