#include <malloc.h>

#include "quellmor/memory.hpp"

namespace quellmor {

namespace {

// Blocks from this size up get a mapping of their own. Setting it also keeps
// glibc from raising it (up to 32 MiB) each time such a block is freed, after
// which a 1 MiB answer buffer would stay in the heap for good.
constexpr int kOwnMappingBytes = 128 << 10;

// The main thread and the heartbeat thread.
constexpr int kArenas = 2;

}  // namespace

void limitAllocatorCaching() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_ARENA_MAX, kArenas);
}

void returnFreedMemory() {
  malloc_trim(0);
}

}  // namespace quellmor
