#include "quellmor/metrics_recent_pairs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

namespace quellmor::metrics {
namespace {

RecentPairs::Pair pairNamed(int id) {
  RecentPairs::Pair pair{};
  std::snprintf(pair.data(), pair.size(), "0100007F:0438 0A%06X:%04X", id / 7, id % 7);
  return pair;
}

TEST(RecentPairs, ForgetsAPairOnlyOnceTheWindowHasMovedPastIt) {
  const int window = static_cast<int>(RecentPairs::kWindow);
  const struct {
    const char* what;
    int othersBetween;  // distinct pairs seen between the two sightings
    bool countedAgain;
  } cases[] = {
      {"at once", 0, false},
      {"the window's last place", window - 1, false},
      {"just out of the window", window, true},
      {"long gone", 3 * window, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecentPairs seen;
    EXPECT_TRUE(seen.firstSighting(pairNamed(0)));
    for (int i = 1; i <= c.othersBetween; ++i) ASSERT_TRUE(seen.firstSighting(pairNamed(i)));
    EXPECT_EQ(seen.firstSighting(pairNamed(0)), c.countedAgain);
  }
}

TEST(RecentPairs, RecognisesEveryRepeatWithinTheWindowAmidEvictions) {
  // Every pair comes back once, a pseudo-random distance later but within
  // the window, while older pairs keep leaving it: a table that loses track
  // of a member during eviction would count a repeat as new, or the reverse.
  std::mt19937 random(1080);
  const int distinct = 6 * static_cast<int>(RecentPairs::kWindow);
  std::vector<std::pair<int, int>> repeats;  // (after which pair, pair)
  for (int i = 0; i < distinct; ++i) {
    repeats.emplace_back(i + static_cast<int>(random() % (RecentPairs::kWindow / 4)), i);
  }
  std::sort(repeats.begin(), repeats.end());
  std::vector<int> merged;
  std::size_t next = 0;
  for (int i = 0; i < distinct; ++i) {
    merged.push_back(i);
    for (; next < repeats.size() && repeats[next].first <= i; ++next) {
      merged.push_back(repeats[next].second);
    }
  }
  for (; next < repeats.size(); ++next) merged.push_back(repeats[next].second);

  RecentPairs seen;
  std::vector<bool> counted(distinct, false);
  int firsts = 0;
  for (int id : merged) {
    const bool first = seen.firstSighting(pairNamed(id));
    EXPECT_EQ(first, !counted[id]) << "pair " << id;
    counted[id] = true;
    firsts += first;
  }
  EXPECT_EQ(firsts, distinct);
}

}  // namespace
}  // namespace quellmor::metrics
