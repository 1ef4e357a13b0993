#include "quellmor/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace quellmor {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, WaitRunsToItsDeadlineWhenNotCancelled) {
  Cancellation cancel;
  const auto start = Cancellation::Clock::now();
  EXPECT_FALSE(cancel.waitUntil(start + 50ms));
  EXPECT_GE(Cancellation::Clock::now() - start, 50ms);
  EXPECT_FALSE(cancel.isCancelled());
}

TEST(Cancellation, CancelWakesAWaiterAtOnce) {
  Cancellation cancel;
  auto waiter = std::async(std::launch::async, [&] {
    const auto start = Cancellation::Clock::now();
    const bool cancelled = cancel.waitUntil(start + 30s);
    return std::make_pair(cancelled, Cancellation::Clock::now() - start);
  });
  std::this_thread::sleep_for(50ms);
  cancel.cancel();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "waiter not woken";
  const auto [cancelled, waited] = waiter.get();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(cancel.isCancelled());
  EXPECT_TRUE(cancel.waitUntil(Cancellation::Clock::now() + 30s))
      << "must not block once cancelled";
}

TEST(Cancellation, RunsEachCallbackOnceEvenWhenCancelledTwice) {
  Cancellation cancel;
  int first = 0;
  int second = 0;
  cancel.subscribe([&] { ++first; });
  cancel.subscribe([&] { ++second; });
  cancel.cancel();
  cancel.cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(Cancellation, SubscribingAfterCancelRunsAtOnce) {
  Cancellation cancel;
  cancel.cancel();
  int calls = 0;
  cancel.subscribe([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Cancellation, UnsubscribedCallbackNeverRuns) {
  Cancellation cancel;
  int dropped = 0;
  int kept = 0;
  const auto id = cancel.subscribe([&] { ++dropped; });
  cancel.subscribe([&] { ++kept; });
  cancel.unsubscribe(id);
  cancel.cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Cancellation, UnsubscribeWaitsForARunningCallback) {
  Cancellation cancel;
  std::atomic<bool> inCallback{false};
  std::atomic<bool> callbackDone{false};
  const auto id = cancel.subscribe([&] {
    inCallback = true;
    std::this_thread::sleep_for(100ms);
    callbackDone = true;
  });
  std::thread canceller([&] { cancel.cancel(); });
  const auto giveUp = Cancellation::Clock::now() + 5s;
  while (!inCallback && Cancellation::Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(inCallback);
  cancel.unsubscribe(id);
  EXPECT_TRUE(callbackDone) << "unsubscribe returned while the callback still ran";
  canceller.join();
}

}  // namespace
}  // namespace quellmor
