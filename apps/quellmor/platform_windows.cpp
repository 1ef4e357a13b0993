#include "quellmor/platform_windows.hpp"

#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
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
Result<FileHandle> openRegularFile(const std::string& path) {
  FileHandle file(_wfopen(windows::wideFromUtf8(path).c_str(), L"rb"));
  if (!file) return failure("open " + path + ": " + errnoText(errno));
  struct _stat64 status {};
  if (_fstat64(_fileno(file.get()), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
    return failure("open " + path + ": not a regular file");
  }
  return file;
}

}  // namespace quellmor
