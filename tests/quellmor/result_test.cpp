#include "quellmor/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmor {
namespace {

Result<std::string> parsed(bool ok) {
  if (!ok) return failure("bad input");
  return std::string("value");
}

TEST(Result, CarriesAValueOrTheTextOfAFailure) {
  const Result<std::string> good = parsed(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "value");
  EXPECT_EQ(good.error(), "");

  const Result<std::string> bad = parsed(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad input");
}

TEST(ResultDeathTest, ReadingTheValueOfAFailureAbortsWithAClearMessage) {
  const Result<std::string> bad = parsed(false);
  EXPECT_DEATH((void)bad.value(), "Result::value\\(\\) called on a failure");
  EXPECT_DEATH((void)parsed(false).value(), "Result::value\\(\\) called on a failure");
}

}  // namespace
}  // namespace quellmor
