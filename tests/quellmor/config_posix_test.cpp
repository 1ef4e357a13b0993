/*
 * Drives environmentVariable through the real process environment, where one variable goes from
 * unset to empty to padded text and has to give a different answer each time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "quellmor/config_world.hpp"

namespace quellmor {
namespace {

TEST(EnvironmentVariable, TellsUnsetFromEmpty) {
  const std::string name = "QUELLMOR_CONFIG_TEST_VARIABLE";
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(environmentVariable(name), std::nullopt);
  ASSERT_EQ(::setenv(name.c_str(), "", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(""));
  // Surrounding spaces have to come back untouched.
  ASSERT_EQ(::setenv(name.c_str(), " 30 ", 1), 0);
  EXPECT_EQ(environmentVariable(name), std::optional<std::string>(" 30 "));
  ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace quellmor
