#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include "quellmor/handle.hpp"
#include "quellmor/result.hpp"

namespace quellmor {

inline void closeDescriptor(int fd) {
  ::close(fd);
}
using FileDescriptor = OwnedHandle<int, -1, closeDescriptor>;

// The target of the symbolic link at `path`, however long it is. The buffer
// starts at `initialCapacity` bytes and grows until the target fits.
Result<std::string> readSymlink(const std::string& path, std::size_t initialCapacity = 256);

}  // namespace quellmor
