#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quellmor::metrics {

// The kernel resumes its walk of the socket table by position at every read
// of /proc/net/tcp and every batch of a sock_diag dump, so when connections
// come and go it can hand out an entry twice. The duplicate always lies close
// behind its first appearance (same hash bucket, same resume point), so a
// bounded window of recently counted address pairs removes it without
// collecting the whole table.
class RecentPairs {
public:
  using Pair = std::array<char, 80>;  // both endpoints, in any fixed encoding
  static constexpr std::size_t kWindow = 4096;

  // False when `pair` is still in the window.
  bool firstSighting(const Pair& pair);

private:
  // Open addressing with linear probing over a table twice the window's size;
  // a slot holds 1 + the pair's index in the ring, 0 when free. Fixed arrays,
  // allocated on the first pair, so that a count allocates nothing per socket.
  static constexpr std::size_t kSlots = 2 * kWindow;
  static std::uint64_t hashOf(const Pair& pair);
  std::size_t home(std::size_t ringIndex) const { return hashes_[ringIndex] & (kSlots - 1); }
  void forget(std::size_t ringIndex);

  std::vector<Pair> ring_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint16_t> slots_;
  std::size_t next_ = 0;  // the oldest pair once the ring is full
};

}  // namespace quellmor::metrics
