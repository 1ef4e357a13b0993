#pragma once

// How the agent's heap gives memory back. A control center that sends a
// large answer once must not leave the agent larger for the rest of its life:
// the allocator of the C library may keep freed memory for later use, which
// on a small node is memory the proxy does not get.

#include <cstddef>

namespace quellmor {

// Above this, an answer body counts as large: after it, freed memory is
// handed back.
inline constexpr std::size_t kLargeBodyBytes = std::size_t{64} << 10;

// Settles, before any thread starts, how the allocator holds memory: as few
// arenas as the agent's two threads need, and large blocks in mappings of
// their own, which go back to the system as soon as they are freed. No effect
// where the C library offers no such settings.
void limitAllocatorCaching();

// Hands the free memory the allocator still holds back to the system. No
// effect where the C library has no way to ask for it.
void returnFreedMemory();

// Declared before an answer's body, it acts when the body and whatever the
// work on it left behind have been freed: if the body was large, the memory
// goes back.
class LargeAnswerRelease {
public:
  LargeAnswerRelease() = default;
  LargeAnswerRelease(const LargeAnswerRelease&) = delete;
  LargeAnswerRelease& operator=(const LargeAnswerRelease&) = delete;
  ~LargeAnswerRelease() {
    if (large_) returnFreedMemory();
  }

  void noteBody(std::size_t bytes) { large_ = large_ || bytes > kLargeBodyBytes; }

private:
  bool large_ = false;
};

}  // namespace quellmor
