#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quellmor/platform.hpp"
#include "quellmor/platform_posix.hpp"

namespace quellmor {
namespace {

namespace fs = std::filesystem;

// A scratch directory of its own for each test, removed afterwards.
class ScratchDirectory : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "config_posix_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

using ReadSymlink = ScratchDirectory;

TEST_F(ReadSymlink, ReturnsTargetsOfAnyLengthWhateverTheStartingBuffer) {
  const struct {
    std::size_t targetLength;
    std::size_t capacity;
  } cases[] = {{300, 16}, {16, 16}, {15, 16}, {17, 16}, {1, 1}, {5, 0}, {4000, 256}};
  int index = 0;
  for (const auto& c : cases) {
    // Link targets need not exist, so any length up to the system's limit works.
    const std::string target = "/" + std::string(c.targetLength - 1, 'a' + index % 26);
    const fs::path link = dir_ / ("link" + std::to_string(index++));
    fs::create_symlink(target, link);
    const Result<std::string> read = readSymlink(link.string(), c.capacity);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, target) << "capacity " << c.capacity;
  }
}

TEST_F(ReadSymlink, FailsWithTheSystemReasonAndThePath) {
  const fs::path missing = dir_ / "missing";
  const Result<std::string> notThere = readSymlink(missing.string());
  ASSERT_FALSE(notThere.ok());
  EXPECT_EQ(notThere.error(), "readlink " + missing.string() + ": No such file or directory");

  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "x";
  const Result<std::string> notALink = readSymlink(plain.string());
  ASSERT_FALSE(notALink.ok());
  EXPECT_EQ(notALink.error(), "readlink " + plain.string() + ": Invalid argument");
}

using PathExists = ScratchDirectory;

TEST_F(PathExists, AcceptsAnyKindOfEntryThatStatReaches) {
  std::ofstream(dir_ / "file.json") << "{}";
  fs::create_directory(dir_ / "dir.json");
  fs::create_symlink(dir_ / "file.json", dir_ / "link.json");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.json");

  EXPECT_TRUE(pathExists((dir_ / "file.json").string()));
  EXPECT_TRUE(pathExists((dir_ / "dir.json").string()));
  EXPECT_TRUE(pathExists((dir_ / "link.json").string()));
  EXPECT_FALSE(pathExists((dir_ / "dangling.json").string()));
  EXPECT_FALSE(pathExists((dir_ / "absent.json").string()));
}

TEST(EnvironmentVariable, TellsUnsetFromEmpty) {
  const std::string name = "QUELLMOR_CONFIG_TEST_VARIABLE";
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(environmentVariable(name), std::nullopt);
  ASSERT_EQ(::setenv(name.c_str(), "", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(""));
  ASSERT_EQ(::setenv(name.c_str(), " 30 ", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(" 30 "));
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace quellmor
