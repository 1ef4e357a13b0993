#pragma once

// A directory of the test's own under the framework's temporary folder,
// removed with everything in it when the test ends. Its name is random, so
// that builds testing side by side never share one.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace quellmor::testing {

// UTF-8 text of a path, as the agent's file functions take it.
inline std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class ScratchDirectory {
public:
  explicit ScratchDirectory(std::string_view prefix = "quellmor") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::string name = std::string(prefix) + "-" + std::to_string(random());
      path_ = std::filesystem::path(::testing::TempDir()) / name;
      std::error_code error;
      if (std::filesystem::create_directory(path_, error)) return;
    }
    ADD_FAILURE() << "no scratch directory could be made under " << ::testing::TempDir();
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // The UTF-8 text of the entry `name` inside.
  std::string entry(const std::filesystem::path& name) const { return utf8(path_ / name); }

private:
  std::filesystem::path path_;
};

}  // namespace quellmor::testing
