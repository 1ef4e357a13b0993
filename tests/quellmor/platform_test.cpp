/*
 * Checks the platform functions with expectations that do not depend on the operating system:
 * where the running program lies, and whether a path names something. Real entries are made in a
 * scratch directory, some with names outside ASCII.
 */
#include "quellmor/platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_directory.hpp"

namespace quellmor {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

TEST(ExecutablePath, IsThisTestProgram) {
  const Result<std::string> path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error();
  // The char8_t string makes the path read the bytes as UTF-8; a plain string would be read in the
  // system's own narrow encoding.
  const fs::path asPath(std::u8string(path->begin(), path->end()));
  EXPECT_TRUE(asPath.is_absolute()) << *path;
  EXPECT_EQ(asPath.filename(), fs::path(QUELLMOR_TEST_PROGRAM).filename()) << *path;
  std::error_code error;
  // Compares the files themselves, since one file can be reached by differently spelled paths.
  EXPECT_TRUE(fs::equivalent(asPath, QUELLMOR_TEST_PROGRAM, error))
      << *path << " is not " << QUELLMOR_TEST_PROGRAM << " " << error.message();
}

TEST(PathExists, CountsAnyKindOfEntryWithAnyName) {
  const ScratchDirectory dir("platform");
  std::ofstream(dir / "file.json") << "{}";
  std::ofstream(dir / u8"quellmor-\u00e4.json") << "{}";
  fs::create_directory(dir / "dir.json");
  fs::create_directory(dir / u8"\u76ee\u5f55");
  const struct {
    fs::path name;
    bool exists;
  } cases[] = {
      {"file.json", true},    {u8"quellmor-\u00e4.json", true},
      {"dir.json", true},     {u8"\u76ee\u5f55", true},
      {"absent.json", false}, {fs::path("dir.json") / "absent.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dir.entry(c.name));
    EXPECT_EQ(pathExists(dir.entry(c.name)), c.exists);
  }
}

}  // namespace
}  // namespace quellmor
