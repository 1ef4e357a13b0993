#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "quellmor/config.hpp"
#include "quellmor/config_world.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {

Result<std::string> executablePath() {
  // A path may exceed MAX_PATH; a buffer that came back completely filled
  // may hold a truncated one, so it grows until the path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return failure("GetModuleFileNameW: " + windows::systemMessage(GetLastError()));
    }
    if (length < path.size()) {
      path.resize(length);
      return windows::utf8FromWide(path);
    }
    if (path.size() >= 32768) return failure("GetModuleFileNameW: path too long");
    path.resize(path.size() * 2);
  }
}

bool fileEntryExists(const std::string& path) {
  return GetFileAttributesW(windows::wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const std::wstring wideName = windows::wideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Set but empty reports 0 as well, without an error.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small a buffer reports the size it needs, terminator included.
    if (length < value.size()) {
      value.resize(length);
      return windows::utf8FromWide(value);
    }
    value.resize(length);
  }
}

// The C runtime's fopen reads the name in the ANSI code page.
std::FILE* openForReading(const std::string& path) {
  return _wfopen(windows::wideFromUtf8(path).c_str(), L"rb");
}

}  // namespace quellmor
