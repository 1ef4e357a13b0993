#include "quellmor/metrics_recent_pairs.hpp"

namespace quellmor::metrics {

std::uint64_t RecentPairs::hashOf(const Pair& pair) {
  // FNV-1a: the pairs differ mostly in a few port digits, which it spreads well.
  std::uint64_t hash = 14695981039346656037ull;
  for (char c : pair) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

void RecentPairs::forget(std::size_t ringIndex) {
  std::size_t hole = home(ringIndex);
  while (slots_[hole] != ringIndex + 1) hole = (hole + 1) & (kSlots - 1);
  // Backward-shift deletion: pull later members of the probe run into the
  // hole unless that would put them before their home slot.
  for (std::size_t next = (hole + 1) & (kSlots - 1); slots_[next] != 0;
       next = (next + 1) & (kSlots - 1)) {
    const std::size_t wanted = home(slots_[next] - 1u);
    const bool canMove =
        hole <= next ? (wanted <= hole || wanted > next) : (wanted <= hole && wanted > next);
    if (canMove) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = 0;
}

bool RecentPairs::firstSighting(const Pair& pair) {
  if (slots_.empty()) {
    slots_.assign(kSlots, 0);
    ring_.reserve(kWindow);
    hashes_.reserve(kWindow);
  }
  const std::uint64_t hash = hashOf(pair);
  std::size_t slot = hash & (kSlots - 1);
  for (; slots_[slot] != 0; slot = (slot + 1) & (kSlots - 1)) {
    const std::size_t member = slots_[slot] - 1u;
    if (hashes_[member] == hash && ring_[member] == pair) return false;
  }
  std::size_t index;
  if (ring_.size() < kWindow) {
    index = ring_.size();
    ring_.push_back(pair);
    hashes_.push_back(hash);
  } else {
    index = next_;
    next_ = (next_ + 1) % kWindow;
    forget(index);
    ring_[index] = pair;
    hashes_[index] = hash;
    // The deletion may have moved members of this probe run: look again.
    slot = hash & (kSlots - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (kSlots - 1);
  }
  slots_[slot] = static_cast<std::uint16_t>(index + 1);
  return true;
}

}  // namespace quellmor::metrics
