#pragma once

// The small system services that several modules need, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp).

#include <string>
#include <string_view>

#include "quellmor/result.hpp"

namespace quellmor {

// The C library's text for an errno value. Thread-safe, unlike strerror.
std::string errnoText(int code);

// The system's text for the error code its calls report: an errno value on
// POSIX systems, a GetLastError or Winsock code on Windows. Thread-safe.
std::string systemErrorText(int code);

// "call: " and the system's text for `code`: how the agent words a failed
// system call.
std::string callFailed(std::string_view call, int code);

// Whether a file-system status query on `path` (UTF-8) succeeds, whatever the
// kind of entry it names.
bool pathExists(const std::string& path);

// The full path of the running executable, from the operating system.
Result<std::string> executablePath();

}  // namespace quellmor
