/*
 * Runs the log on real descriptors and checks what arrives there. The fixture gives a Log two
 * temporary files, which are read back with contentsOf() and split by linesOf(). Stamps differ
 * from run to run and are matched by pattern, while call sites and trace lines are compared with
 * __LINE__ values taken beside the log call. Whether traces carry names is settled by the build,
 * and the trace tests that don't suit it are skipped. The last tests hand the log descriptors that
 * can't be written or synced, and check its reports and return values.
 */
#include "quellmor/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quellmor/log_trace.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

// The host's zone is not set here, so both endings are accepted: Z, or a sign with four digits.
constexpr const char* kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))";
// The long form of a write-error report: no trailing zeros in the fraction.
constexpr const char* kLongStamp =
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? [+-]\d{4} \S+)";

// The descriptor's file position is shared with the log that writes through it. pread() takes its
// own offset and leaves that position alone, so a test can read in between and the next entry
// still lands at the end. End of file and a failed read both end the loop with what was read so
// far.
std::string contentsOf(std::FILE* file) {
  std::string text;
  std::array<char, 4096> chunk{};
  for (off_t offset = 0;;) {
    ssize_t got = pread(fileno(file), chunk.data(), chunk.size(), offset);
    if (got <= 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(got));
    offset += got;
  }
}

// A last line without its line feed is marked, so that a missing one can't pass unnoticed: "a\nb"
// gives "a" and "b<no LF>", while "a\n" gives just "a". An empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The step moves start just past the line feed found and searches on from there, so two in a row
  // give an empty line.
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       end = text.find('\n', start = end + 1)) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no LF>");
  return lines;
}

// The pattern has to cover the whole text, so a surplus line or a missing line feed fails the
// match.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// A log whose output and error output are temporary files.
class LogTest : public testing::Test {
protected:
  // Members are initialized in the order of their declaration, so both files must stand before
  // log_, which takes their descriptors.
  std::FILE* output_ = std::tmpfile();
  std::FILE* errorOutput_ = std::tmpfile();
  Log log_{fileno(output_), fileno(errorOutput_)};

  ~LogTest() override {
    std::fclose(output_);
    std::fclose(errorOutput_);
  }
  std::string output() const { return contentsOf(output_); }
  std::string errorOutput() const { return contentsOf(errorOutput_); }
};

// The path the build recorded for this file (the compiler's prefix map
// applies to __FILE__ as to the debug information the trace is read from).
const std::string kThisFile = __FILE__;

// Entries shorten the path to its last two elements, whereas traces are compared with the full
// kThisFile.
std::string callSite(int line) {
  return "quellmor/log_test.cpp:" + std::to_string(line);
}

#ifdef QUELLMOR_TRACE_WITHOUT_NAMES
// A constant instead of conditional tests: both kinds of trace test compile in every build, and
// the unsuitable ones skip themselves when run.
constexpr bool kTraceHasNames = false;
#else
constexpr bool kTraceHasNames = true;
#endif
constexpr const char* kNoNames = "built without libbacktrace: traces carry no names";

TEST_F(LogTest, EntryWithoutFieldsEndsWithItsMessage) {
  // The log call must stay on the line directly after this one, as the expected call site is
  // computed from here. The same holds wherever __LINE__ + 1 is used below.
  const int line = __LINE__ + 1;
  log_.info("agent shutting down");
  EXPECT_TRUE(matches(
      output(), std::string(kStamp) + "\tINFO\t" + callSite(line) + "\tagent shutting down\n"))
      << output();
  EXPECT_EQ(errorOutput(), "");
}

TEST_F(LogTest, FieldsFollowTheMessageInOrder) {
  const int line = __LINE__ + 1;
  log_.debug("heartbeat sent",
             {int8Field("cpu", 37), int8Field("mem", -1), int64Field("conns", 12)});
  EXPECT_TRUE(
      matches(output(), std::string(kStamp) + "\tDEBUG\t" + callSite(line) +
                            "\theartbeat sent\t\\{\"cpu\": 37, \"mem\": -1, \"conns\": 12\\}\n"))
      << output();
}

TEST_F(LogTest, MessageIsWrittenWithoutQuotesOrEscaping) {
  log_.info("odd \"message\"\\ here", {durationField("interval", 30s)});
  EXPECT_THAT(output(), HasSubstr("\todd \"message\"\\ here\t{\"interval\": \"30s\"}\n"));
}

// Two calls have to give exactly two lines; a trace would add more.
TEST_F(LogTest, DebugAndInfoNeverCarryATrace) {
  log_.debug("heartbeat sent");
  log_.info("received command", {textField("type", "RESTART")});
  std::vector<std::string> lines = linesOf(output());
  ASSERT_EQ(lines.size(), 2u) << output();
  EXPECT_THAT(lines[0], HasSubstr("\tDEBUG\t"));
  EXPECT_THAT(lines[1], HasSubstr("\tINFO\t"));
}

TEST_F(LogTest, WarnCarriesTheStackFromTheLogStatement) {
  if (!kTraceHasNames) GTEST_SKIP() << kNoNames;
  const int line = __LINE__ + 1;
  log_.warn("heartbeat rejected by server", {int64Field("status", 503)});
  std::string text = output();
  std::vector<std::string> lines = linesOf(text);
  // The least a named trace can give: the entry's line, then a function and a place for the test
  // body and again for main.
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_TRUE(matches(lines[0], std::string(kStamp) + "\tWARN\t" + callSite(line) +
                                    "\theartbeat rejected by server\t\\{\"status\": 503\\}"))
      << lines[0];
  EXPECT_EQ(lines[1],
            "quellmor::(anonymous namespace)::"
            "LogTest_WarnCarriesTheStackFromTheLogStatement_Test::TestBody");
  EXPECT_EQ(lines[2], "\t" + kThisFile + ":" + std::to_string(line));
  // Innermost first down to the entry point; one LF closes the entry.
  EXPECT_EQ(lines[lines.size() - 2], "main");
  EXPECT_TRUE(matches(lines.back(), "\t.+:\\d+")) << lines.back();
  EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
  // One line for the entry plus a pair for each frame makes an odd count.
  EXPECT_EQ(lines.size() % 2, 1u) << text;
}

// It has to remain a frame of its own, since its callers expect it in the trace ahead of
// themselves. The line of the log call is handed back through the reference.
__attribute__((noinline)) void failFromHelper(Log& log, int& line) {
  line = __LINE__ + 1;
  log.error("restart failed", {errorField("exec: no such file")});
  asm volatile("");  // keeps the log call from becoming a tail call
}

TEST_F(LogTest, TraceNamesEachCallerWithTheLineOfItsCall) {
  if (!kTraceHasNames) GTEST_SKIP() << kNoNames;
  int helperLine = 0;
  const int callLine = __LINE__ + 1;
  failFromHelper(log_, helperLine);
  std::vector<std::string> lines = linesOf(output());
  ASSERT_GE(lines.size(), 5u) << output();
  EXPECT_THAT(lines[0], HasSubstr("\tERROR\t" + callSite(helperLine) +
                                  "\trestart failed\t{\"error\": \"exec: no such file\"}"));
  // These four lines are the two innermost frames. A return address lies after its call and may
  // already belong to a later statement, so the caller's frame matches callLine only if the trace
  // looks up the call itself.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
              ElementsAre("quellmor::(anonymous namespace)::failFromHelper",
                          "\t" + kThisFile + ":" + std::to_string(helperLine),
                          "quellmor::(anonymous namespace)::"
                          "LogTest_TraceNamesEachCallerWithTheLineOfItsCall_Test::TestBody",
                          "\t" + kThisFile + ":" + std::to_string(callLine)));
}

TEST_F(LogTest, TraceOfAThreadEndsAtItsTask) {
  if (!kTraceHasNames) GTEST_SKIP() << kNoNames;
  int line = 0;
  std::thread task([&] {
    line = __LINE__ + 1;
    log_.warn("unknown command type", {textField("type", "SELF_DESTRUCT")});
  });
  // The task writes line and the checks below read it, so the thread must be joined first.
  task.join();
  std::vector<std::string> lines = linesOf(output());
  ASSERT_GE(lines.size(), 3u) << output();
  EXPECT_EQ(lines[2], "\t" + kThisFile + ":" + std::to_string(line));
  EXPECT_THAT(lines[1], HasSubstr("operator()"));
  // Odd indices hold the function names. The frames that started the thread, from the standard
  // library and the thread library, must not be listed beneath the lambda.
  for (std::size_t i = 1; i < lines.size(); i += 2) {
    EXPECT_THAT(lines[i], testing::Not(testing::StartsWith("std::"))) << output();
    EXPECT_THAT(lines[i], testing::Not(HasSubstr("start_thread"))) << output();
  }
  EXPECT_EQ(lines.size() % 2, 1u) << output();
}

// The start and end of the program's code, from the GNU linker.
extern "C" const char __executable_start[];
// Both symbols are declared as arrays so that the name itself yields the address; there is no
// value behind them to read.
extern "C" const char etext[];

// Without names every frame in the executable is an address in its file,
// which its debug information (kept apart from a stripped binary) resolves;
// the callers are listed as far as the executable reaches.
TEST_F(LogTest, TraceWithoutNamesGivesAddressesInTheExecutablesFile) {
  if (kTraceHasNames) GTEST_SKIP() << "built with libbacktrace: the tests above cover its traces";
  int helperLine = 0;
  failFromHelper(log_, helperLine);
  const std::string text = output();
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_GE(lines.size(), 5u) << text;
  EXPECT_EQ(lines.size() % 2, 1u) << text;
  EXPECT_THAT(lines[0], HasSubstr("\tERROR\t" + callSite(helperLine) + "\trestart failed\t"));
  EXPECT_EQ(lines[2], "\t" + kThisFile + ":" + std::to_string(helperLine));
  const logdetail::ExecutableImage image = logdetail::executableImage();
  ASSERT_TRUE(image.known());
  const auto code = reinterpret_cast<std::uintptr_t>(__executable_start);
  const auto codeEnd = reinterpret_cast<std::uintptr_t>(etext);
  std::vector<std::uintptr_t> addresses;
  for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
    ASSERT_TRUE(matches(lines[i], "0x[0-9a-f]+")) << text;
    const std::uintptr_t address = std::stoull(lines[i].substr(2), nullptr, 16);
    // The trace gives addresses as they stand in the executable's file. Adding the load bias turns
    // one into the address at run time, which must fall within the program's code.
    EXPECT_GE(address + image.loadBias, code) << lines[i];
    EXPECT_LT(address + image.loadBias, codeEnd) << lines[i];
    // Only the innermost frame has a known place, that of the log statement itself; the callers
    // get ?:0.
    if (i > 1) {
      EXPECT_EQ(lines[i + 1], "\t?:0") << text;
    }
    addresses.push_back(address);
  }
  // The helper, then the test body that called it.
  EXPECT_NE(addresses[0], addresses[1]);
}

// A null file stands for an unknown caller. The entry is still written, but without a call site
// and, although it is a warning, without a trace; the report on the error output is stamped in
// UTC.
TEST_F(LogTest, UnknownCallerIsReportedAndLeftOut) {
  log_.warn("register rejected by server", {int64Field("status", 500)}, nullptr, 0);
  EXPECT_TRUE(matches(output(), std::string(kStamp) +
                                    "\tWARN\tregister rejected by server\t\\{\"status\": 500\\}\n"))
      << output();
  EXPECT_TRUE(matches(errorOutput(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? )"
                                     R"(\+0000 UTC failed to get caller\n)"))
      << errorOutput();
}

TEST_F(LogTest, ConcurrentEntriesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kEntriesEach = 150;
  // Long values make a torn write visible: a line would hold two letters.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string value(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntriesEach; ++i) log_.info("burst", {textField("v", value)});
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Counts the whole entries by letter, so a lost or doubled one shows up too. The map is sorted
  // by key, which lets the final check list the letters from a to d.
  std::map<char, int> perThread;
  const std::regex head(std::string(kStamp) + "\tINFO\t[^\t]+\tburst\t");
  for (const std::string& line : linesOf(output())) {
    std::size_t value = line.find("{\"v\": \"");
    ASSERT_NE(value, std::string::npos) << line.substr(0, 120);
    EXPECT_TRUE(std::regex_match(line.substr(0, value), head)) << line.substr(0, 120);
    // The text searched for is 7 characters long, so the body starts at the first letter of the
    // value and runs through the closing quote and brace.
    std::string_view body = std::string_view(line).substr(value + 7);
    char letter = body.empty() ? '?' : body[0];
    ASSERT_EQ(body, std::string(3000, letter) + "\"}") << line.substr(0, 120);
    ++perThread[letter];
  }
  EXPECT_THAT(perThread, ElementsAre(std::pair('a', kEntriesEach), std::pair('b', kEntriesEach),
                                     std::pair('c', kEntriesEach), std::pair('d', kEntriesEach)));
}

// A function rather than a descriptor, so that each one is opened when its test runs and not when
// the table is built.
struct BrokenOutput {
  const char* name;
  int (*open)();  // returns the descriptor the log writes to
  const char* failure;
};

void PrintTo(const BrokenOutput& c, std::ostream* os) {
  *os << c.name;
}

// With the reading end closed, a write to the other end fails with EPIPE. The caller has to close
// the end it gets.
int pipeWithoutReader() {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  close(ends[0]);
  return ends[1];
}

int closedDescriptor() {
  return -1;
}

class WriteFailureTest : public testing::TestWithParam<BrokenOutput> {};

TEST_P(WriteFailureTest, IsReportedOnTheErrorOutput) {
  // By default a write to a pipe without a reader raises SIGPIPE and ends the process before the
  // error can be seen.
  std::signal(SIGPIPE, SIG_IGN);
  int outputFd = GetParam().open();
  std::FILE* errorOutput = std::tmpfile();
  {
    Log log(outputFd, fileno(errorOutput));
    log.warn("heartbeat request failed",
             {textField("url", "http://127.0.0.1:1/api/node/heartbeat")});
    log.info("agent shutting down");
  }
  std::string report = contentsOf(errorOutput);
  std::fclose(errorOutput);
  if (outputFd >= 0) close(outputFd);
  // Two entries must give two reports and no more, even though the first is a warning.
  const std::string oneReport =
      std::string(kLongStamp) + R"( m=\+\d+\.\d{9} write error: )" + GetParam().failure + "\n";
  EXPECT_TRUE(matches(report, oneReport + oneReport)) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, WriteFailureTest,
    testing::Values(BrokenOutput{"PipeWithoutReader", pipeWithoutReader, "Broken pipe"},
                    BrokenOutput{"ClosedDescriptor", closedDescriptor, "Bad file descriptor"}),
    [](const testing::TestParamInfo<BrokenOutput>& info) { return info.param.name; });

// flush() returns the error number itself, or 0 on success. A pipe can't be synced, which gives
// EINVAL, and -1 is no descriptor at all, which gives EBADF.
TEST(FlushTest, ReturnsTheOutcomeOfTheSync) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(Log(fileno(file), 2).flush(), 0);
  std::fclose(file);

  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(Log(ends[1], 2).flush(), EINVAL);
  close(ends[0]);
  close(ends[1]);

  EXPECT_EQ(Log(-1, 2).flush(), EBADF);
}

}  // namespace
}  // namespace quellmor
