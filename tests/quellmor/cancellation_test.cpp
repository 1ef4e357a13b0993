/*
 * Exercises a cancel signal and the deadline sum that callers wait on. The first test feeds
 * deadlineAfter with spans on either side of the far-future limit, and the others drive a
 * Cancellation through waits, cancels and callbacks. Where blocking matters a second thread takes
 * part, and a promise or an atomic flag puts the two threads in the needed order before the step
 * under test runs.
 */
#include "quellmor/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include "wait_until.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineAfter, AddsOrSaturatesAtTheFarFuture) {
  using Clock = Cancellation::Clock;
  const Clock::time_point now = Clock::now();
  const Clock::time_point far = farFuture();
  ASSERT_GT(far, now + std::chrono::hours(24 * 365 * 50)) << "the far future is near";
  // The rows around far - now pin the edge: 1 ns less gives far - 1ns, while the exact gap and 1
  // ns more both give far. A start already at or past far gives far as well, so the sum neither
  // overflows nor goes beyond it.
  const struct {
    Clock::time_point now;
    std::chrono::nanoseconds span;
    Clock::time_point expected;
  } cases[] = {
      {now, 0s, now},
      {now, 10s, now + 10s},
      {now, std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100)),
       now + std::chrono::hours(24 * 365 * 100)},
      {now, std::chrono::nanoseconds::max(), far},
      {now, far - now + 1ns, far},
      {now, far - now, far},
      {now, far - now - 1ns, far - 1ns},
      {far, 1ns, far},
      {Clock::time_point::max(), 1s, far},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span.count());
    EXPECT_EQ(deadlineAfter(c.now, c.span), c.expected);
  }
}

TEST(Cancellation, WaitRunsToItsDeadlineWhenNotCancelled) {
  Cancellation cancel;
  const auto start = Cancellation::Clock::now();
  EXPECT_FALSE(cancel.waitUntil(start + 50ms));
  // Only the lower bound is checked, since a busy machine may wake the thread later than asked.
  EXPECT_GE(Cancellation::Clock::now() - start, 50ms);
  EXPECT_FALSE(cancel.isCancelled());
}

TEST(Cancellation, CancelWakesAWaiterAtOnce) {
  // The cancel is sent only once the waiter has said it is entering a 30 s
  // wait, so a waiter that returns within seconds, reporting the cancel, was
  // woken by it. A cancel that lands before the waiter blocks is seen by the
  // wait's first look and proves less, so the exchange is repeated: a cancel
  // that woke no one cannot pass every round.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Cancellation cancel;
    std::promise<void> entering;
    // The future of std::async joins its thread when destroyed. Being declared after cancel and
    // entering, it goes first, so the lambda's references stay valid even when an assertion leaves
    // the round early.
    auto waiter = std::async(std::launch::async, [&] {
      entering.set_value();
      const auto start = Cancellation::Clock::now();
      const bool cancelled = cancel.waitUntil(start + 30s);
      return std::make_pair(cancelled, Cancellation::Clock::now() - start);
    });
    ASSERT_EQ(entering.get_future().wait_for(5s), std::future_status::ready) << "waiter never ran";
    cancel.cancel();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready) << "waiter not woken";
    const auto [cancelled, waited] = waiter.get();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE(cancel.isCancelled());
    EXPECT_TRUE(cancel.waitUntil(Cancellation::Clock::now() + 30s))
        << "must not block once cancelled";
  }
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
  // No synchronisation stands between subscribe and this check, so the callback must have run
  // before subscribe returned.
  EXPECT_EQ(calls, 1);
}

TEST(Cancellation, UnsubscribedCallbackNeverRuns) {
  Cancellation cancel;
  int dropped = 0;
  int kept = 0;
  const auto id = cancel.subscribe([&] { ++dropped; });
  // The second callback proves that the cancel did run callbacks, so a zero for the first one
  // means it was removed.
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
    // Holds the callback open long enough for unsubscribe to be called while it runs.
    std::this_thread::sleep_for(100ms);
    callbackDone = true;
  });
  std::thread canceller([&] { cancel.cancel(); });
  // Unsubscribing before the callback has begun would merely remove it, and callbackDone would
  // stay false without any waiting being tested.
  ASSERT_TRUE(testing::waitUntil([&] { return inCallback.load(); }, 5s));
  cancel.unsubscribe(id);
  EXPECT_TRUE(callbackDone) << "unsubscribe returned while the callback still ran";
  canceller.join();
}

}  // namespace
}  // namespace quellmor
