/*
 * Checks the restart on Windows: the quoting of command lines, real process starts and the choice
 * between service script and copy. For the real starts this test program is its own child. A
 * variable set by the ChildProcess fixture tells the new process to write a report during static
 * initialisation and end, and the parent polls for that report and compares its lines. The last
 * test replaces the functions of a RestartSystem and starts nothing.
 */
#include "quellmor/restart_windows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line_windows.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/restart_os.hpp"
#include "quellmor/text_windows.hpp"
#include "recording_host.hpp"
#include "scratch_directory.hpp"
#include "wait_until.hpp"

namespace quellmor {
namespace {

using ::testing::HasSubstr;
using windows::splitCommandLine;

// When started as the child of a test, this executable writes the arguments
// it was given (as the C runtime's command-line parser splits them), its
// working directory and one environment variable to the file the variable
// names, one per line, and ends before any test runs.
constexpr wchar_t kReportVariable[] = L"QUELLMOR_TEST_ARGUMENT_REPORT";

// Copies the char8_t text byte by byte into a std::string, so paths can be joined and compared
// with the other UTF-8 text.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The initialiser of this constant does the work, so it runs before main. In the parent the
// variable is not set yet at that point, the result is false and the tests go on. In a child,
// ExitProcess ends the process before gtest starts; otherwise the child would run the whole suite
// and start children of its own.
const bool kReportedAsChild = [] {
  wchar_t path[MAX_PATH] = {};
  if (GetEnvironmentVariableW(kReportVariable, path, MAX_PATH) == 0) return false;
  // Binary mode keeps the line ends as a bare "\n"; the parent reads in binary too and would
  // otherwise find "\r" at the end of its lines.
  std::ofstream report(std::filesystem::path(path), std::ios::binary);
  for (int i = 0; i < __argc; ++i) report << "arg:" << __argv[i] << "\n";
  for (const std::string& argument : splitCommandLine(GetCommandLineW())) {
    report << "wide:" << argument << "\n";
  }
  report << "cwd:" << utf8(std::filesystem::current_path()) << "\n";
  report << "pid:" << GetCurrentProcessId() << "\n";
  // Must stay the last line written, because waitForReport takes a line starting with "env:" as
  // the end of the report.
  report << "env:" << environmentVariable("QUELLMOR_TEST_INHERITED").value_or("<unset>") << "\n";
  // ExitProcess does not unwind the stack, so the stream's destructor would not run and buffered
  // text would be lost.
  report.close();
  ExitProcess(0);
}();

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;  // after the program name
};

// gtest finds this by argument type and prints the case's name instead of the object's raw bytes.
void PrintTo(const ArgumentCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandLineRoundTrip : public ::testing::TestWithParam<ArgumentCase> {};

// The program path contains a blank, so it needs quoting in every case, including the plain one.
TEST_P(CommandLineRoundTrip, SplitsBackIntoTheSameArguments) {
  std::vector<std::string> arguments{"C:\\Program Files\\node\\quellmor.exe"};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(splitCommandLine(windows::commandLineFor(arguments)), arguments);
}

// Backslashes are the hard part: they stand for themselves unless a quote follows. An argument
// that is quoted for its blank and ends in a backslash needs that backslash doubled, or it would
// escape the closing quote. The lambda uses each name as a test name, which must be unique and,
// for gtest, made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineRoundTrip,
    ::testing::Values(
        ArgumentCase{"Plain", {"-node-id", "n-17"}},
        ArgumentCase{"Empty", {"-node-id", "", "--", ""}},
        ArgumentCase{"Blanks", {"-city", "Hang zhou", "\tlead", "trail\t", " "}},
        ArgumentCase{"Quotes", {"\"", "a\"b", "\"\"", "say \"hi\""}},
        ArgumentCase{"Backslashes", {"C:\\dir\\", "a\\\\b", "\\", "\\\\", "end\\ with blank\\"}},
        ArgumentCase{"BackslashBeforeQuote", {"a\\\"b", "a\\\\\"b", "\\\"", "x \\\" y"}},
        ArgumentCase{"NonAscii", {"-city", "杭州", "-proxy-user", "Zoë ünïcode"}},
        ArgumentCase{"AfterTheOptions", {"-control-url", "http://127.0.0.1:9/", "extra", "-x"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ChildProcess : public ::testing::Test {
protected:
  void SetUp() override {
    report_ = dir_ / "report.txt";
    // Set in this process, for the child to inherit when it starts.
    SetEnvironmentVariableW(kReportVariable, report_.wstring().c_str());
    SetEnvironmentVariableW(L"QUELLMOR_TEST_INHERITED", L"wert-\u00e4");
  }
  void TearDown() override {
    // Without this, any program built this way and started later from this process would write a
    // report and end.
    SetEnvironmentVariableW(kReportVariable, nullptr);
    SetEnvironmentVariableW(L"QUELLMOR_TEST_INHERITED", nullptr);
  }

  // The child's report, once it has been written completely.
  std::vector<std::string> waitForReport() {
    std::vector<std::string> lines;
    const bool complete = testing::waitUntil(
        [&] {
          // Opened afresh for each poll. While the file does not exist yet, no line is read and
          // the wait goes on; clearing the lines keeps an earlier partial read from being counted
          // twice.
          std::ifstream in(report_, std::ios::binary);
          lines.clear();
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return !lines.empty() && lines.back().starts_with("env:");
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    // A timeout gives an empty list, even if some lines had arrived, so the callers need to check
    // just for emptiness.
    return complete ? lines : std::vector<std::string>{};
  }

  testing::ScratchDirectory scratch_{"restart"};
  // Initialised from scratch_, so it must be declared after it.
  std::filesystem::path dir_ = scratch_.path();
  std::filesystem::path report_;
};

TEST_F(ChildProcess, ReceivesTheArgumentsEnvironmentAndWorkingDirectoryUnchanged) {
  const Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error();
  const std::vector<std::string> arguments{*self,  "-node-id", "",      "a \"quoted\" \\ value\\",
                                           "杭州", "--",       "tail\\"};
  ASSERT_TRUE(startProcess(*self, arguments));

  const std::vector<std::string> report = waitForReport();
  ASSERT_FALSE(report.empty()) << "the child wrote no report";
  std::vector<std::string> wide;
  for (const std::string& line : report) {
    // Drops the five characters of "wide:". These lines come from the full wide command line, so
    // they include the program name, like the arguments they are compared with.
    if (line.starts_with("wide:")) wide.push_back(line.substr(5));
  }
  EXPECT_EQ(wide, arguments);
  const std::string cwd = utf8(std::filesystem::current_path());
  EXPECT_THAT(report, ::testing::Contains("cwd:" + cwd));
  EXPECT_THAT(report, ::testing::Contains("env:wert-\xc3\xa4"));
}

// A variable withheld from the copy is missing there whatever its case, as
// Windows compares names; the start returns the copy's process id.
TEST_F(ChildProcess, WithheldVariableIsMissingAndTheProcessIdReturned) {
  const Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error();
  // The name differs in case from the one SetUp sets, so an exact comparison would leave the
  // variable in the copy.
  const Result<std::int64_t> started = startProcess(*self, {*self}, {"quellmor_test_INHERITED"});
  ASSERT_TRUE(started) << started.error();

  const std::vector<std::string> report = waitForReport();
  ASSERT_FALSE(report.empty()) << "the child wrote no report";
  EXPECT_THAT(report, ::testing::Contains("env:<unset>"));
  // The child writes its own id, which shows that the returned number belongs to the process that
  // was really started.
  EXPECT_THAT(report, ::testing::Contains("pid:" + std::to_string(*started)));
}

TEST(StartProcess, FailsWithTheSystemsReasonForAMissingProgram) {
  const std::string missing =
      utf8(std::filesystem::temp_directory_path() / "quellmor-no-such-program.exe");
  const Result<std::int64_t> started = startProcess(missing, {missing, "-h"});
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error(), HasSubstr("CreateProcessW " + missing + ": "));
  // Something must follow the prefix, namely the system's reason. Its wording is not checked, as
  // it depends on the system's language.
  EXPECT_GT(started.error().size(), ("CreateProcessW " + missing + ": ").size());
}

// Windows nodes have no service script: whatever exists on the file system,
// the restart starts a new copy of the agent.
TEST(WindowsRestart, NeverTakesTheServiceScriptPath) {
  // The host is needed to build the system; the functions that matter here are then replaced one
  // by one.
  testing::RecordingHost host;
  RestartSystem system = RestartSystem::forHost(host);
  int scriptStarts = 0;
  std::vector<std::string> started;
  int exitStatus = -1;
  // Claims that every path exists, which on a system with a service script would lead to the
  // script.
  system.exists = [](const std::string&) { return true; };
  system.startServiceScript = [&] { ++scriptStarts; };
  system.executablePath = [] { return Result<std::string>(std::string("C:\\node\\quellmor.exe")); };
  system.arguments = [] { return std::vector<std::string>{"quellmor", "-node-id", "n"}; };
  system.startCopy = [&](const std::string&, const std::vector<std::string>& arguments) {
    started = arguments;
    return success();
  };
  // Returns to the caller, so restartWith comes back and the test can look at what was recorded.
  system.exit = [&](int status) { exitStatus = status; };
  Log log;
  restartWith(system, log);
  EXPECT_EQ(scriptStarts, 0);
  EXPECT_EQ(started, (std::vector<std::string>{"C:\\node\\quellmor.exe", "-node-id", "n"}));
  EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace quellmor
