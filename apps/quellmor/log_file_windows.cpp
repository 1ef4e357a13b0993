#include "quellmor/log_file_windows.hpp"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "quellmor/platform.hpp"
#include "quellmor/text_windows.hpp"

namespace quellmor::windows {
namespace {

// Appending only: every write lands at the end, even after an operator
// truncated the file. Sharing everything lets an operator read it, and lets
// the rotation rename it while it is open.
HANDLE openForAppending(const std::wstring& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::uint64_t sizeOf(HANDLE handle) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(handle, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
}

}  // namespace

bool rotatesBefore(std::uint64_t fileSize, std::size_t textSize, std::uint64_t cap) {
  return fileSize > 0 && fileSize + textSize > cap;
}

Result<std::unique_ptr<LogFile>> LogFile::open(std::wstring path, std::uint64_t cap) {
  const HANDLE handle = openForAppending(path);
  if (handle == INVALID_HANDLE_VALUE) {
    return failure(callFailed("open " + utf8FromWide(path), GetLastError()));
  }
  const std::uint64_t size = sizeOf(handle);
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), cap, handle, size));
}

LogFile::LogFile(std::wstring path, std::uint64_t cap, void* handle, std::uint64_t size)
    : path_(std::move(path)), cap_(cap), handle_(handle), size_(size) {}

LogFile::~LogFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

// A predecessor that cannot be replaced (an operator holds it open without
// sharing deletion) leaves the current file in place: the lines then go on
// at its end, and the next write tries again.
void LogFile::rotate() {
  CloseHandle(handle_);
  const std::wstring predecessor = path_ + std::wstring(kRotatedSuffix);
  MoveFileExW(path_.c_str(), predecessor.c_str(), MOVEFILE_REPLACE_EXISTING);
  reopen();
}

void LogFile::reopen() {
  handle_ = openForAppending(path_);
  size_ = handle_ != INVALID_HANDLE_VALUE ? sizeOf(handle_) : 0;
}

int LogFile::write(std::string_view text) {
  // A file that could not be opened again after a rotation is tried once
  // per write, so the log comes back when the cause goes away.
  if (handle_ == INVALID_HANDLE_VALUE) {
    reopen();
  } else if (rotatesBefore(size_, text.size(), cap_)) {
    rotate();
  }
  if (handle_ == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle_, text.data(), chunk, &written, nullptr)) {
      return static_cast<int>(GetLastError());
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    size_ += written;
    text.remove_prefix(written);
  }
  return 0;
}

int LogFile::sync() {
  if (handle_ == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  return FlushFileBuffers(handle_) ? 0 : static_cast<int>(GetLastError());
}

namespace {

class BorrowedLogFile final : public LogOutput {
public:
  explicit BorrowedLogFile(LogFile* file) : file_(file) {}
  int write(std::string_view text) override {
    return file_ != nullptr ? file_->write(text) : ERROR_INVALID_HANDLE;
  }
  int sync() override { return file_ != nullptr ? file_->sync() : ERROR_INVALID_HANDLE; }

private:
  LogFile* file_;
};

}  // namespace

std::unique_ptr<LogOutput> outputTo(LogFile* file) {
  return std::make_unique<BorrowedLogFile>(file);
}

std::wstring logFilePathBeside(std::wstring_view executable) {
  const std::size_t slash = executable.find_last_of(L"\\/");
  std::wstring path(slash == std::wstring_view::npos ? std::wstring_view{}
                                                     : executable.substr(0, slash + 1));
  path += kLogFileName;
  return path;
}

}  // namespace quellmor::windows
