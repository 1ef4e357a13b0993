#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "quellmor/config_world.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor {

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
