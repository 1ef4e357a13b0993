/*
 * Checks the Windows platform functions against the real system: executable path, environment
 * variables, file entries and text conversion. Windows holds text as UTF-16 while these functions
 * speak UTF-8, so the environment, file and text tests use characters beyond ASCII.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quellmor/config.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {
namespace {

TEST(WindowsExecutablePath, IsTheFullPathOfThisTestProgram) {
  const Result<std::string> path = executablePath();
  ASSERT_TRUE(path) << path.error();
  // Through u8string the bytes are read as UTF-8; a plain std::string would be read in the native
  // narrow encoding.
  const std::filesystem::path asPath(std::u8string(path->begin(), path->end()));
  EXPECT_TRUE(asPath.is_absolute()) << *path;
  EXPECT_EQ(asPath.filename(), "config_windows_test.exe");
  EXPECT_TRUE(std::filesystem::exists(asPath));
}

class WindowsEnvironment : public ::testing::Test {
protected:
  // A null value deletes the variable, so nothing carries over to the next test, even after a
  // failed ASSERT.
  void TearDown() override { SetEnvironmentVariableW(kName, nullptr); }
  static constexpr const wchar_t* kName = L"QUELLMOR_TEST_VARIABLE";
};

TEST_F(WindowsEnvironment, ValuesArriveAsUtf8WhateverTheirLength) {
  SetEnvironmentVariableW(kName, L"\u8282\u70b9-\u00e4");
  EXPECT_EQ(environmentVariable("QUELLMOR_TEST_VARIABLE"), "\xe8\x8a\x82\xe7\x82\xb9-\xc3\xa4");
  // Each of these characters is one wide unit but two bytes in UTF-8, hence 2000 bytes below.
  const std::wstring wide(1000, L'\u00e4');
  SetEnvironmentVariableW(kName, wide.c_str());
  const auto value = environmentVariable("QUELLMOR_TEST_VARIABLE");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, windows::utf8FromWide(wide));
  EXPECT_EQ(value->size(), 2000u);
}

TEST_F(WindowsEnvironment, UnsetIsNothingAndEmptyIsEmpty) {
  SetEnvironmentVariableW(kName, nullptr);
  EXPECT_EQ(environmentVariable("QUELLMOR_TEST_VARIABLE"), std::nullopt);
  SetEnvironmentVariableW(kName, L"");
  EXPECT_EQ(environmentVariable("QUELLMOR_TEST_VARIABLE"), std::optional<std::string>(""));
}

TEST(WindowsFileEntries, AnyKindOfEntryWithAnyNameCounts) {
  // The process ID keeps test programs running at the same time out of each other's directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("quellmor-config-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir / u8"\u76ee\u5f55");
  // The temporary stream closes the file at the end of this statement, before remove_all has to
  // delete it.
  std::ofstream(dir / u8"quellmor-\u00e4.json") << "{}";
  auto utf8 = [](const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  EXPECT_TRUE(pathExists(utf8(dir / u8"quellmor-\u00e4.json")));
  EXPECT_TRUE(pathExists(utf8(dir / u8"\u76ee\u5f55")));
  EXPECT_FALSE(pathExists(utf8(dir / "absent.json")));
  std::filesystem::remove_all(dir);
}

TEST(WindowsText, ConversionsRoundTripAndReplaceBrokenInput) {
  // The last character lies beyond U+FFFF and takes two wide units, a surrogate pair.
  const std::string text = "plain \xe6\x9d\xad\xe5\xb7\x9e \xf0\x9f\x98\x80";
  EXPECT_EQ(windows::utf8FromWide(windows::wideFromUtf8(text)), text);
  // The literal is split because b is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(windows::wideFromUtf8("a\xff"
                                  "b"),
            L"a\ufffdb");
  // Half a surrogate pair has no UTF-8 form, so U+FFFD takes its place, as the bytes ef bf bd.
  EXPECT_EQ(windows::utf8FromWide(std::wstring(L"x") + wchar_t(0xd800) + L"y"), "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace quellmor
