/*
 * Checks what crosses from Windows' wide-character calls into the program's UTF-8 text: system
 * error messages and environment variables. The variable is set through the Windows API and read
 * back through environmentVariable, so the conversion is part of what is tested.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(WindowsErrors, SystemMessagesHaveNoLineEnd) {
  const std::string text = systemErrorText(ERROR_ACCESS_DENIED);
  EXPECT_FALSE(text.empty());
  EXPECT_THAT(text, Not(HasSubstr("\n")));
  EXPECT_THAT(text, Not(HasSubstr("\r")));
  EXPECT_EQ(callFailed("CreateFileW", ERROR_ACCESS_DENIED), "CreateFileW: " + text);
}

class WindowsEnvironment : public ::testing::Test {
protected:
  // Runs after a failed assertion as well, so no value is left for the next test.
  void TearDown() override { SetEnvironmentVariableW(kName, nullptr); }
  static constexpr const wchar_t* kName = L"QUELLMOR_TEST_VARIABLE";
};

TEST_F(WindowsEnvironment, ValuesArriveAsUtf8WhateverTheirLength) {
  SetEnvironmentVariableW(kName, L"\u8282\u70b9-\u00e4");
  EXPECT_EQ(environmentVariable("QUELLMOR_TEST_VARIABLE"), "\xe8\x8a\x82\xe7\x82\xb9-\xc3\xa4");
  // Long enough to outgrow a small fixed buffer. The letter takes two bytes in UTF-8, so 1000 of
  // them make the 2000 bytes expected below.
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
  // An empty value has length zero, which must not be mistaken for the unset variable above.
  SetEnvironmentVariableW(kName, L"");
  EXPECT_EQ(environmentVariable("QUELLMOR_TEST_VARIABLE"), std::optional<std::string>(""));
}

}  // namespace
}  // namespace quellmor
