/*
 * Runs the POSIX platform functions against the real system: links and files in a scratch
 * directory, and a variable in the test's own environment. A call that can fail returns a value or
 * an error text, and both are compared exactly, so changed wording of an error breaks these tests.
 */
#include "quellmor/platform_posix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quellmor/platform.hpp"
#include "scratch_directory.hpp"

namespace quellmor {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

TEST(ReadSymlink, ReturnsTargetsOfAnyLengthWhateverTheStartingBuffer) {
  const ScratchDirectory dir("platform_posix");
  // The capacity is the size the read starts with. readlink cuts a long target without reporting
  // an error, so a result that fills the buffer, as in {16, 16}, looks the same as a cut one. {5,
  // 0} starts with no room at all.
  const struct {
    std::size_t targetLength;
    std::size_t capacity;
  } cases[] = {{300, 16}, {16, 16}, {15, 16}, {17, 16}, {1, 1}, {5, 0}, {4000, 256}};
  int index = 0;
  for (const auto& c : cases) {
    // Link targets need not exist, so any length up to the system's limit works.
    const std::string target = "/" + std::string(c.targetLength - 1, 'a' + index % 26);
    // The increment comes after the target was built from the same index, so case 0 pairs link0
    // with a target of a's and case 1 pairs link1 with b's.
    const fs::path link = dir / ("link" + std::to_string(index++));
    fs::create_symlink(target, link);
    const Result<std::string> read = readSymlink(link.string(), c.capacity);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, target) << "capacity " << c.capacity;
  }
}

TEST(ReadSymlink, FailsWithTheSystemReasonAndThePath) {
  const ScratchDirectory dir("platform_posix");
  // A regular file exists but is no link, which readlink reports as EINVAL.
  std::ofstream(dir / "plain") << "x";
  const struct {
    const char* name;
    std::string reason;
  } cases[] = {
      {"missing", "No such file or directory"},
      {"plain", "Invalid argument"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.entry(c.name);
    const Result<std::string> read = readSymlink(path);
    ASSERT_FALSE(read.ok()) << path;
    EXPECT_EQ(read.error(), "readlink " + path + ": " + c.reason);
  }
  EXPECT_EQ(callFailed("open x", ENOENT), "open x: No such file or directory");
}

TEST(PathExists, FollowsSymbolicLinks) {
  const ScratchDirectory dir("platform_posix");
  std::ofstream(dir / "file.json") << "{}";
  fs::create_symlink(dir / "file.json", dir / "link.json");
  // The link itself is there and its target is not, so a check that looked at the link alone would
  // answer true.
  fs::create_symlink(dir / "nowhere", dir / "dangling.json");
  EXPECT_TRUE(pathExists(dir.entry("link.json")));
  EXPECT_FALSE(pathExists(dir.entry("dangling.json")));
}

TEST(EnvironmentVariable, TellsUnsetFromEmpty) {
  const std::string name = "QUELLMOR_PLATFORM_TEST_VARIABLE";
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(environmentVariable(name), std::nullopt);
  ASSERT_EQ(::setenv(name.c_str(), "", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(""));
  // The blanks must come back too: trimming is not done at this level.
  ASSERT_EQ(::setenv(name.c_str(), " 30 ", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(" 30 "));
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace quellmor
