/*
 * Reads environment variables and opens regular files through POSIX calls, reporting failures as
 * results.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quellmor/config_world.hpp"
#include "quellmor/platform.hpp"

namespace quellmor {

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Keeps an unset variable distinct from one set to the empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<FileHandle> openRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer to appear.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(callFailed("open " + path, errno));
  struct stat status {};
  // Checking the open descriptor, not the path, ensures that the file examined is the one read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return failure("open " + path + ": not a regular file");
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(fd);
    return failure(callFailed("open " + path, error));
  }
  return FileHandle(file);
}

}  // namespace quellmor
