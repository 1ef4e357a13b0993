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
#include <thread>

#include "emulation.hpp"
#include "notify_manager.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::Environment;
using testing::Manager;

class ConsoleHostCopy : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/quellmor-console-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    copy_ = dir_ + "/copy";
    std::ofstream(copy_)
        << "#!/bin/sh\n"
           "echo \"$$ ${WATCHDOG_PID-unset} ${WATCHDOG_USEC-unset}\" > \"$OUT.tmp\"\n"
           "mv \"$OUT.tmp\" \"$OUT\"\n";
    chmod(copy_.c_str(), 0755);
    ::setenv("OUT", (dir_ + "/report").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("OUT");
    std::filesystem::remove_all(dir_);
  }

  // What the copy wrote: "<pid> <WATCHDOG_PID> <WATCHDOG_USEC>", once it ended
  // (bounded).
  std::string copyReport() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(-1, &status, WNOHANG) > 0) break;
      std::this_thread::sleep_for(10ms);
    }
    std::ifstream in(dir_ + "/report");
    std::stringstream text;
    text << in.rdbuf();
    std::string report = text.str();
    if (!report.empty() && report.back() == '\n') report.pop_back();
    return report;
  }

  Status startCopy(const std::string& program) {
    char name[] = "quellmor";
    char* argv[] = {name, nullptr};
    ConsoleHost host(1, argv);
    return host.startCopy(program, {program});
  }

  std::string dir_;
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
