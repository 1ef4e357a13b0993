#pragma once

// A command line split the way the C runtime splits a child's, for tests
// that check what a started process would receive.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>
#include <vector>

#include "quellmor/text_windows.hpp"

namespace quellmor::windows {

inline std::vector<std::string> splitCommandLine(const std::wstring& line) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(utf8FromWide(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace quellmor::windows
