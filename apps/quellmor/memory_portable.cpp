#include "quellmor/memory.hpp"

namespace quellmor {

// Other C libraries (musl, Windows' heap) offer neither setting; they hand
// large blocks back on their own.
void limitAllocatorCaching() {}

void returnFreedMemory() {}

}  // namespace quellmor
