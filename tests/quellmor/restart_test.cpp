#include "quellmor/restart.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.hpp"
#include "log_capture.hpp"
#include "quellmor/restart_platform.hpp"

namespace quellmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::CapturedLog;

// A restart system that records what the restart asked of it.
struct FakeSystem {
  bool scriptExists = false;
  Result<std::string> executable = std::string("/opt/node/bin/quellmor");
  Status startResult = success();
  std::vector<std::string> arguments{"./quellmor", "-node-id", "", "--", "tail"};

  int scriptStarts = 0;
  int exitStatus = -1;
  std::string startedProgram;
  std::vector<std::string> startedArguments;

  RestartSystem build() {
    return RestartSystem{
        .scriptPath = "/etc/init.d/S99vendaro",
        .exists = [this](const std::string&) { return scriptExists; },
        .startServiceScript = [this] { ++scriptStarts; },
        .executablePath = [this] { return executable; },
        .startCopy =
            [this](const std::string& program, const std::vector<std::string>& args) {
              startedProgram = program;
              startedArguments = args;
              return startResult;
            },
        .arguments = [this] { return arguments; },
        .exit = [this](int status) { exitStatus = status; },
    };
  }
};

TEST(RestartSelf, ServiceScriptFoundHandsTheRestartToItAndExitsZero) {
  FakeSystem fake;
  fake.scriptExists = true;
  CapturedLog captured;
  restartWith(fake.build(), captured.log());
  EXPECT_EQ(fake.scriptStarts, 1);
  EXPECT_EQ(fake.exitStatus, 0);
  EXPECT_TRUE(fake.startedProgram.empty());
  EXPECT_THAT(captured.text(),
              HasSubstr("\tBuildroot service found, triggering full node restart\n"));
}

TEST(RestartSelf, StartsCopyWithFullPathAndUnchangedArgumentsThenExitsZero) {
  FakeSystem fake;
  CapturedLog captured;
  restartWith(fake.build(), captured.log());
  EXPECT_EQ(fake.startedProgram, "/opt/node/bin/quellmor");
  EXPECT_THAT(fake.startedArguments,
              ElementsAre("/opt/node/bin/quellmor", "-node-id", "", "--", "tail"));
  EXPECT_EQ(fake.exitStatus, 0);
  EXPECT_EQ(captured.text(), "");
}

TEST(RestartSelf, ExecutablePathFailureIsLoggedAndReturns) {
  FakeSystem fake;
  fake.executable = failure("readlink /proc/self/exe: No such file or directory");
  CapturedLog captured;
  restartWith(fake.build(), captured.log());
  EXPECT_EQ(fake.exitStatus, -1);
  EXPECT_TRUE(fake.startedProgram.empty());
  const std::string text = captured.text();
  EXPECT_THAT(text, HasSubstr("\tERROR\t"));
  EXPECT_THAT(text, HasSubstr("\tget executable path failed\t{\"error\": \"readlink "
                              "/proc/self/exe: No such file or directory\"}\n"));
}

TEST(RestartSelf, StartFailureIsLoggedAndReturns) {
  FakeSystem fake;
  fake.startResult = failure("fork/exec /opt/node/bin/quellmor: Permission denied");
  CapturedLog captured;
  restartWith(fake.build(), captured.log());
  EXPECT_EQ(fake.exitStatus, -1);
  EXPECT_THAT(captured.text(),
              HasSubstr("\trestart failed\t{\"error\": \"fork/exec /opt/node/bin/quellmor: "
                        "Permission denied\"}\n"));
}

// Real process starts, in a scratch directory.
class StartProcess : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/quellmor-restart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void writeScript(const std::string& name, const std::string& body, mode_t mode) {
    std::ofstream(path(name)) << "#!/bin/sh\n" << body;
    chmod(path(name).c_str(), mode);
  }

  // Waits, bounded, for the started child and returns its exit status.
  static int reapChild() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid > 0) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(StartProcess, HandsOnEveryArgumentUnchanged) {
  writeScript("child", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"\n", 0755);
  setenv("OUT", path("args").c_str(), 1);
  const Status started =
      startProcess(path("child"), {path("child"), "", "a b", "-x=\"q\"", "back\\slash", "--"});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(reapChild(), 0);
  EXPECT_EQ(readFile("args"), "[][a b][-x=\"q\"][back\\slash][--]");
}

TEST_F(StartProcess, OnlyStandardStreamsReachTheNewProcess) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  writeScript("child",
              "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                  " ]; then echo leaked; else echo clean; fi > \"$OUT\"\n",
              0755);
  setenv("OUT", path("fds").c_str(), 1);
  ASSERT_TRUE(startProcess(path("child"), {path("child")}).ok());
  EXPECT_EQ(reapChild(), 0);
  close(leaked);
  EXPECT_EQ(readFile("fds"), "clean\n");
}

TEST_F(StartProcess, MissingOrNonExecutableFileIsAFailure) {
  if (const auto emulator = emulation::emulatorName()) {
    GTEST_SKIP() << "expected to fail under " << *emulator
                 << ": qemu-user runs posix_spawn's child as a plain fork, so the exec failure "
                    "the child reports never reaches the caller and every start looks successful";
  }
  writeScript("plain", "exit 0\n", 0644);
  for (const std::string& program : {path("missing"), path("plain")}) {
    const Status started = startProcess(program, {program});
    EXPECT_FALSE(started.ok()) << program;
    if (!started.ok()) {
      EXPECT_THAT(started.error(), HasSubstr(program));
    }
  }
}

TEST_F(StartProcess, PathExistsForAnyKindOfEntry) {
  writeScript("file", "", 0644);
  EXPECT_TRUE(pathExists(path("file")));
  EXPECT_TRUE(pathExists(dir_));
  EXPECT_FALSE(pathExists(path("absent")));
}

}  // namespace
}  // namespace quellmor
