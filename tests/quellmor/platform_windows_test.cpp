#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "quellmor/platform.hpp"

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

}  // namespace
}  // namespace quellmor
