#include "quellmor/text_windows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmor {
namespace {

TEST(WindowsText, ConversionsRoundTripAndReplaceBrokenInput) {
  const std::string text = "plain \xe6\x9d\xad\xe5\xb7\x9e \xf0\x9f\x98\x80";
  EXPECT_EQ(windows::utf8FromWide(windows::wideFromUtf8(text)), text);
  EXPECT_EQ(windows::wideFromUtf8("a\xff"
                                  "b"),
            L"a\ufffdb");
  EXPECT_EQ(windows::utf8FromWide(std::wstring(L"x") + wchar_t(0xd800) + L"y"), "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace quellmor
