/*
 * Checks a log file that is rotated by size, from the bare rule up to a Log writing through it,
 * and the choice of the log's path. The file tests work on real files in a scratch directory: they
 * write through LogFile, where 0 means success, and then read the bytes back from disk by a
 * separate route. Several of them read while the LogFile is still open, so they also depend on it
 * letting others read.
 */
#include "quellmor/log_file_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "quellmor/log.hpp"
#include "scratch_directory.hpp"

namespace quellmor::windows {
namespace {

struct RotationCase {
  std::uint64_t fileSize;
  std::size_t textSize;
  bool rotates;
};

class RotationRule : public ::testing::TestWithParam<RotationCase> {};

// The cap itself may be reached but not passed: 60 + 40 = 100 stays, while 60 + 41 = 101 rotates.
// A file already beyond the cap, such as 250, rotates for even one byte.
TEST_P(RotationRule, RotatesOnlyWhenTheTextWouldPassTheCap) {
  const RotationCase& c = GetParam();
  EXPECT_EQ(rotatesBefore(c.fileSize, c.textSize, 100), c.rotates)
      << c.fileSize << " + " << c.textSize;
}

INSTANTIATE_TEST_SUITE_P(Cap100, RotationRule,
                         ::testing::Values(RotationCase{0, 10, false},
                                           // An empty file takes a line longer than the cap.
                                           RotationCase{0, 500, false}, RotationCase{60, 40, false},
                                           RotationCase{60, 41, true}, RotationCase{100, 1, true},
                                           RotationCase{99, 1, false}, RotationCase{250, 1, true}));

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, so only a comparison with non-empty text notices that it is missing.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = dir_ / "quellmor.log";
    rotated_ = dir_ / "quellmor.log.1";
  }
  // A failed open is recorded as a test failure and gives null, so callers must check the pointer
  // before writing. ASSERT_TRUE cannot be used here, because it returns without a value.
  std::unique_ptr<LogFile> open(std::uint64_t cap) {
    Result<std::unique_ptr<LogFile>> file = LogFile::open(path_.wstring(), cap);
    EXPECT_TRUE(file) << file.error();
    return file ? std::move(*file) : nullptr;
  }

  // The order matters: dir_ is initialised from scratch_, so scratch_ must be declared first.
  testing::ScratchDirectory scratch_{"logfile"};
  std::filesystem::path dir_ = scratch_.path();
  std::filesystem::path path_;
  std::filesystem::path rotated_;
};

// Lines of 40 bytes under a cap of 100: two fit, the third starts a new file.
std::string line(char c) {
  return std::string(39, c) + "\n";
}

// Lines a and b fill 80 bytes, and c would make 120, so they move to the predecessor. When e
// arrives, c and d replace them there, and a and b are gone.
TEST_F(LogFileTest, KeepsOnePredecessorAndNeverSplitsALine) {
  std::unique_ptr<LogFile> file = open(100);
  ASSERT_NE(file, nullptr);
  for (const char c : {'a', 'b', 'c', 'd', 'e'}) ASSERT_EQ(file->write(line(c)), 0);

  EXPECT_EQ(contentOf(rotated_), line('c') + line('d'));
  EXPECT_EQ(contentOf(path_), line('e'));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "quellmor.log.2"));
  // Counting the directory's entries also catches a leftover file under some unexpected name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// The 90 bytes already there plus 40 make 130, past the cap, so the first write rotates. A count
// that started from zero on opening would append the line instead.
TEST_F(LogFileTest, CountsWhatTheFileHeldBeforeItWasOpened) {
  std::ofstream(path_, std::ios::binary) << std::string(90, 'x');
  std::unique_ptr<LogFile> file = open(100);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->write(line('a')), 0);

  EXPECT_EQ(contentOf(rotated_), std::string(90, 'x'));
  EXPECT_EQ(contentOf(path_), line('a'));
}

TEST_F(LogFileTest, AppendsToWhatIsThereAndCanBeReadWhileOpen) {
  std::ofstream(path_, std::ios::binary) << "earlier\n";
  std::unique_ptr<LogFile> file = open(kLogFileCap);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->write("now\n"), 0);
  ASSERT_EQ(file->sync(), 0);

  // The way an operator's tools open it: reading, sharing reads and writes.
  const HANDLE reader =
      CreateFileW(path_.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The open succeeds only if the log's own handle shares reading. The reader in turn must share
  // writing, because the log still has the file open for writing.
  ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
  char buffer[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &read, nullptr));
  CloseHandle(reader);
  EXPECT_EQ(std::string(buffer, read), "earlier\nnow\n");
}

TEST_F(LogFileTest, TheLogWritesItsEntriesToTheFile) {
  Result<std::unique_ptr<LogFile>> file = LogFile::open(path_.wstring());
  ASSERT_TRUE(file) << file.error();
  {
    // The log takes over the file, and the block ends its life before the content is read.
    Log log(std::move(*file));
    log.info("agent shutting down");
    log.info("node registered successfully", {int64Field("status", 200)});
    EXPECT_EQ(log.flush(), 0);
  }
  // GoogleTest's own matcher has no character classes on Windows.
  const std::regex entries(
      "[-0-9T:.Z+]+\tINFO\tquellmor/log_file_windows_test.cpp:[0-9]+\tagent shutting down\n"
      "[-0-9T:.Z+]+\tINFO\tquellmor/log_file_windows_test.cpp:[0-9]+"
      "\tnode registered successfully\t\\{\"status\": 200\\}\n");
  const std::string content = contentOf(path_);
  // The match must cover the whole content, so an extra or missing line fails too.
  EXPECT_TRUE(std::regex_match(content, entries)) << content;
}

// Only the executable's directory is kept, after either kind of slash, and its own name does not
// matter: agent.exe also gives quellmor.log. A bare file name gives a bare log name.
TEST(LogFilePath, IsBesideTheExecutable) {
  EXPECT_EQ(logFilePathBeside(L"C:\\Program Files\\quellmor\\quellmor.exe"),
            L"C:\\Program Files\\quellmor\\quellmor.log");
  EXPECT_EQ(logFilePathBeside(L"Z:/tmp/bin/agent.exe"), L"Z:/tmp/bin/quellmor.log");
  EXPECT_EQ(logFilePathBeside(L"quellmor.exe"), L"quellmor.log");
}

}  // namespace
}  // namespace quellmor::windows
