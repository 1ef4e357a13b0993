#include "quellmor/config_posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quellmor/config.hpp"
#include "quellmor/config_world.hpp"

namespace quellmor {

Result<std::string> readSymlink(const std::string& path, std::size_t initialCapacity) {
  std::string target(initialCapacity > 0 ? initialCapacity : 1, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return failure("readlink " + path + ": " + std::strerror(errno));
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

bool fileEntryExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<FileHandle> openRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer to appear.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure("open " + path + ": " + std::strerror(errno));
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return failure("open " + path + ": not a regular file");
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    return failure("open " + path + ": " + std::strerror(error));
  }
  return FileHandle(file);
}

}  // namespace quellmor
