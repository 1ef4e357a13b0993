#pragma once

// The small system services that several modules need, one implementation per
// platform (platform_posix.cpp, platform_windows.cpp).

#include <cstdio>
#include <memory>
#include <optional>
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

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens the regular file at the UTF-8 `path` for binary reading. Never waits:
// a FIFO, a device or a directory is refused unread, since reading one could
// block the start or never end.
Result<FileHandle> openRegularFile(const std::string& path);

}  // namespace quellmor
