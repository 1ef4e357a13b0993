#include "quellmor/platform_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quellmor/platform.hpp"

namespace quellmor {
namespace {

// strerror_r comes in two shapes: glibc's returns the text (maybe not in the
// buffer), the XSI one of other C libraries fills the buffer and returns 0.
[[maybe_unused]] const char* chosenText(const char* text, const char*) {
  return text;
}
[[maybe_unused]] const char* chosenText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}

}  // namespace

std::string errnoText(int code) {
  char buffer[256] = {};
  return chosenText(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string systemErrorText(int code) {
  return errnoText(code);
}

std::string callFailed(std::string_view call, int code) {
  return std::string(call) + ": " + systemErrorText(code);
}

bool pathExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

Result<std::string> readSymlink(const std::string& path, std::size_t initialCapacity) {
  std::string target(initialCapacity > 0 ? initialCapacity : 1, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return failure(callFailed("readlink " + path, errno));
    // readlink truncates silently, so a completely filled buffer may hold
    // only the start of the target.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Result<std::string> executablePath() {
  Result<std::string> path = readSymlink("/proc/self/exe");
  if (!path) return path;
  // The kernel marks a replaced or removed executable this way; a restart
  // wants the file now at that path, not the mark.
  constexpr std::string_view kDeletedMark = " (deleted)";
  if (path->ends_with(kDeletedMark)) path->resize(path->size() - kDeletedMark.size());
  return path;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<FileHandle> openRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer to appear.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(callFailed("open " + path, errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return failure("open " + path + ": not a regular file");
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return failure(callFailed("open " + path, error));
  }
  return FileHandle(file);
}

}  // namespace quellmor
