/*
 * Checks the restart on POSIX at two levels. The decisions are tested by giving restartWith a
 * RestartSystem, a set of replaceable functions that record calls instead of acting, and comparing
 * what was started, how the process ended and what was logged. The process start is tested for
 * real: startProcess runs small shell scripts that write what they received to a file, which the
 * test reads after the child has ended.
 */
#include "quellmor/restart.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "log_capture.hpp"
#include "quellmor/restart_os.hpp"
#include "recording_host.hpp"
#include "scratch_directory.hpp"
#include "wait_until_posix.hpp"

namespace quellmor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::CapturedLog;

// A restart system that records what the restart asked of it.
struct FakeSystem {
  // The defaults describe a restart that succeeds by starting a copy; a test changes just what its
  // case needs.
  bool scriptExists = false;
  Result<std::string> executable = std::string("/opt/node/bin/quellmor");
  Status startResult = success();
  // The first entry is how the program was called and gets replaced by the full path. The empty
  // string and "--" are there because careless handling of arguments could drop them.
  std::vector<std::string> arguments{"./quellmor", "-node-id", "", "--", "tail"};

  int scriptStarts = 0;
  int exitStatus = -1;
  std::string startedProgram;
  std::vector<std::string> startedArguments;

  // The functions hold a pointer to this object, so it must outlive the returned system, and what
  // a test changes after the call still takes effect.
  RestartSystem build() {
    return RestartSystem{
        .scriptPath = "/etc/init.d/S99vendaro",
        .exists = [this](const std::string&) { return scriptExists; },
        .startServiceScript = [this] { ++scriptStarts; },
        .executablePath = [this] { return executable; },
        .startCopy =
            [this](const std::string& program, const std::vector<std::string>& args) {
              // Recorded before the result is returned, so a start that is made to fail still
              // shows what was asked for.
              startedProgram = program;
              startedArguments = args;
              return startResult;
            },
        .arguments = [this] { return arguments; },
        .exit = [this](int status) { exitStatus = status; },
    };
  }
};

// What one restart asked of the system and what it logged.
struct RestartCase {
  // Printed with each failed expectation, since all cases run in one test.
  const char* name;
  bool scriptExists = false;
  Result<std::string> executable = std::string("/opt/node/bin/quellmor");
  Status startResult = success();
  int scriptStarts = 0;
  std::vector<std::string> startedArguments{};  // empty: no copy started
  int exitStatus = -1;                          // -1: the restart returned
  std::string logged{};                         // the log's lines after the level
};

// Fields left out keep the defaults of RestartCase: no script, a known executable, a start that
// succeeds, nothing started, no exit and no log text. The last two cases differ in how far they
// get: without a path no arguments are recorded, while a failed start leaves its arguments
// recorded but the exit status still -1.
const RestartCase kRestartCases[] = {
    {.name = "the service script, when there is one, owns the restart",
     .scriptExists = true,
     .scriptStarts = 1,
     .exitStatus = 0,
     .logged = "\tBuildroot service found, triggering full node restart\n"},
    {.name = "a copy gets the full path and every argument unchanged",
     .startedArguments = {"/opt/node/bin/quellmor", "-node-id", "", "--", "tail"},
     .exitStatus = 0},
    {.name = "without the executable's path nothing starts",
     .executable = failure("readlink /proc/self/exe: No such file or directory"),
     .logged = "\tget executable path failed\t{\"error\": \"readlink /proc/self/exe: No such "
               "file or directory\"}\n"},
    {.name = "a copy that cannot start leaves this process running",
     .startResult = failure("fork/exec /opt/node/bin/quellmor: Permission denied"),
     .startedArguments = {"/opt/node/bin/quellmor", "-node-id", "", "--", "tail"},
     .logged = "\trestart failed\t{\"error\": \"fork/exec /opt/node/bin/quellmor: "
               "Permission denied\"}\n"},
};

TEST(RestartSelf, ScriptOrCopyThenExitZeroAndEveryFailureLogged) {
  for (const RestartCase& c : kRestartCases) {
    FakeSystem fake;
    fake.scriptExists = c.scriptExists;
    fake.executable = c.executable;
    fake.startResult = c.startResult;
    CapturedLog captured;
    // The fake exit merely notes the status and returns, so control comes back here even where a
    // real restart would have ended the process.
    restartWith(fake.build(), captured.log());
    EXPECT_EQ(fake.scriptStarts, c.scriptStarts) << c.name;
    EXPECT_EQ(fake.startedArguments, c.startedArguments) << c.name;
    // The program to run and the first argument must be the same full path. With no copy expected,
    // the program must still be empty.
    EXPECT_EQ(fake.startedProgram,
              c.startedArguments.empty() ? std::string() : c.startedArguments.front())
        << c.name;
    EXPECT_EQ(fake.exitStatus, c.exitStatus) << c.name;
    const std::string text = captured.text();
    // An empty expectation is strict: the restart must log nothing at all. Otherwise a part is
    // enough, because the line begins with text the case does not state.
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_THAT(text, HasSubstr(c.logged)) << c.name;
    }
  }
}

// The running process's system goes to its host for the arguments, the copy
// and the end.
TEST(RestartSelf, TheHostStartsTheCopyAndEndsTheProcess) {
  testing::RecordingHost host({"quellmor", "-config", "/etc/quellmor.json"});
  RestartSystem system = RestartSystem::forHost(host);
  // Both answers are fixed so that the result does not depend on a service script on the test
  // machine or on where the test program lies.
  system.exists = [](const std::string&) { return false; };
  system.executablePath = [] { return Result<std::string>(std::string("/opt/quellmor")); };
  CapturedLog captured;
  restartWith(system, captured.log());
  EXPECT_EQ(host.startedProgram, "/opt/quellmor");
  // "quellmor" from the host gives way to the full path, and the rest follows unchanged.
  EXPECT_THAT(host.startedArguments, ElementsAre("/opt/quellmor", "-config", "/etc/quellmor.json"));
  EXPECT_EQ(host.exitStatus, 0);
}

// Real process starts, in a scratch directory.
class StartProcess : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return dir_.entry(name); }

  // The mode is set after writing, and it decides whether the file can be started: 0755 can, 0644
  // cannot.
  void writeScript(const std::string& name, const std::string& body, mode_t mode) {
    std::ofstream(path(name)) << "#!/bin/sh\n" << body;
    chmod(path(name).c_str(), mode);
  }

  // Waits, bounded, for the child `started` names and returns its exit
  // status; -1 when it did not end normally in time.
  static int reapChild(const Result<std::int64_t>& started) {
    // A failed start leaves no child to wait for. It gives -1 as well, which cannot pass for the 0
    // the tests expect.
    if (!started.ok()) return -1;
    return testing::waitForExit(static_cast<pid_t>(*started), std::chrono::seconds(10))
        .value_or(-1);
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::ScratchDirectory dir_{"restart"};
};

TEST_F(StartProcess, HandsOnEveryArgumentUnchanged) {
  // The script puts each argument in brackets, so an empty one shows as [] and "a b" stays visibly
  // one argument.
  writeScript("child", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$OUT\"\n", 0755);
  // Set before the start, because the child finds its output file through the environment it
  // inherits.
  setenv("OUT", path("args").c_str(), 1);
  const Result<std::int64_t> started =
      startProcess(path("child"), {path("child"), "", "a b", "-x=\"q\"", "back\\slash", "--"});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(reapChild(started), 0);
  // Six arguments go in and five come out: the first is the program's own name, which "$@" leaves
  // out.
  EXPECT_EQ(readFile("args"), "[][a b][-x=\"q\"][back\\slash][--]");
}

TEST_F(StartProcess, OnlyStandardStreamsReachTheNewProcess) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // 0 to 2 are the standard streams, which the child is meant to keep. A lower number would mean
  // one of them was closed here, and the check would test the wrong thing.
  ASSERT_GE(leaked, 3);
  // $$ is the shell's own process id, so the script looks for the same descriptor number among its
  // own open files.
  writeScript("child",
              "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                  " ]; then echo leaked; else echo clean; fi > \"$OUT\"\n",
              0755);
  setenv("OUT", path("fds").c_str(), 1);
  const Result<std::int64_t> started = startProcess(path("child"), {path("child")});
  ASSERT_TRUE(started.ok()) << started.error();
  // Waiting for the child first makes sure that the script has finished writing before the file is
  // read.
  EXPECT_EQ(reapChild(started), 0);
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
  // One path does not exist and the other lacks execute permission. Both must fail in the caller,
  // with the program named in the error, instead of appearing as a child that ends early.
  for (const std::string& program : {path("missing"), path("plain")}) {
    const Result<std::int64_t> started = startProcess(program, {program});
    EXPECT_FALSE(started.ok()) << program;
    // The error may be read only after a failure, and EXPECT_FALSE above does not stop the test.
    if (!started.ok()) {
      EXPECT_THAT(started.error(), HasSubstr(program));
    }
  }
}

}  // namespace
}  // namespace quellmor
