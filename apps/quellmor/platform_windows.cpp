#include "quellmor/platform_windows.hpp"

#include <windows.h>

#include <cstring>

#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {

// The C runtime keeps strerror's text per thread.
std::string errnoText(int code) {
  return std::strerror(code);
}

std::string systemErrorText(int code) {
  return windows::systemMessage(static_cast<DWORD>(code));
}

std::string callFailed(std::string_view call, int code) {
  return std::string(call) + ": " + systemErrorText(code);
}

bool pathExists(const std::string& path) {
  return GetFileAttributesW(windows::wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<std::wstring> windows::modulePath() {
  // A path may exceed MAX_PATH; a buffer that came back completely filled
  // may hold a truncated one, so it grows until the path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return failure(callFailed("GetModuleFileNameW", GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return failure("GetModuleFileNameW: path too long");
    path.resize(path.size() * 2);
  }
}

Result<std::string> executablePath() {
  const Result<std::wstring> path = windows::modulePath();
  if (!path) return failure(path.error());
  return windows::utf8FromWide(*path);
}

}  // namespace quellmor
