#pragma once

// How the agent's heap gives memory back. A control center that sends a
// large answer once must not leave the agent larger for the rest of its life:
// the allocator of the C library may keep freed memory for later use, which
// on a small node is memory the proxy does not get.

namespace quellmor {

// Settles, before any thread starts, how the allocator holds memory: as few
// arenas as the agent's two threads need, and large blocks in mappings of
// their own, which go back to the system as soon as they are freed. No effect
// where the C library offers no such settings.
void limitAllocatorCaching();

// Hands the free memory the allocator still holds back to the system. No
// effect where the C library has no way to ask for it.
void returnFreedMemory();

// Declared first in an exchange, it hands back what the exchange freed (its
// answer's body and whatever the work on it left behind) when the exchange
// is over. Measured, this keeps the agent about 0.2 MiB smaller between
// exchanges over HTTPS, for about 40 µs of processor time a call.
class FreedMemoryReturn {
public:
  FreedMemoryReturn() = default;
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;
  ~FreedMemoryReturn() { returnFreedMemory(); }
};

}  // namespace quellmor
