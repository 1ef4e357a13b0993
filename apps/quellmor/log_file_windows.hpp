#pragma once

// The log file of the agent when it runs as a Windows service: a service has
// no standard handles, so its lines go to a file beside the executable, with
// a size cap and one rotated predecessor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quellmor/log.hpp"
#include "quellmor/result.hpp"

namespace quellmor::windows {

inline constexpr std::uint64_t kLogFileCap = 10 * 1024 * 1024;
inline constexpr std::wstring_view kLogFileName = L"quellmor.log";
// Appended to the log file's name for its one rotated predecessor.
inline constexpr std::wstring_view kRotatedSuffix = L".1";

// Whether `text` starts a fresh file instead of following the `fileSize`
// bytes already there: when it would take the file beyond `cap`. An empty
// file takes any text, so a line longer than the cap is still written whole.
bool rotatesBefore(std::uint64_t fileSize, std::size_t textSize, std::uint64_t cap);

// Appends every write whole; when the rule above says so, first replaces the
// predecessor by the current file and starts an empty one. Opened so that an
// operator can read, copy or even delete the file while the agent writes.
class LogFile final : public LogOutput {
public:
  static Result<std::unique_ptr<LogFile>> open(std::wstring path, std::uint64_t cap = kLogFileCap);
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Returns 0 or a Windows error code. Callers serialise their writes.
  int write(std::string_view text) override;
  int sync() override;

private:
  LogFile(std::wstring path, std::uint64_t cap, void* handle, std::uint64_t size);
  void rotate();
  void reopen();

  std::wstring path_;
  std::uint64_t cap_;
  void* handle_;
  std::uint64_t size_;
};

// A log output that writes to `file`, which its owner keeps open for as long
// as the log lives; without a file every write fails.
std::unique_ptr<LogOutput> outputTo(LogFile* file);

// The log file's path: kLogFileName in the directory of `executable`.
std::wstring logFilePathBeside(std::wstring_view executable);

}  // namespace quellmor::windows
