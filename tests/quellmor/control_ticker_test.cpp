#include "quellmor/control_ticker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace quellmor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = Ticker::Clock;

const Clock::time_point kStart = Clock::time_point(seconds(1000));

TEST(Ticker, WaitsForEachPeriodMeasuredFromTheStart) {
  Ticker ticker(seconds(10), kStart);
  // Heartbeats that take a moment each never shift the schedule.
  EXPECT_EQ(ticker.nextTick(kStart + milliseconds(150)), kStart + seconds(10));
  EXPECT_EQ(ticker.nextTick(kStart + seconds(10) + milliseconds(900)), kStart + seconds(20));
  EXPECT_EQ(ticker.nextTick(kStart + seconds(29)), kStart + seconds(30));
}

TEST(Ticker, NoDriftOverManyPeriods) {
  Ticker ticker(milliseconds(1000), kStart);
  Clock::time_point wake = kStart;
  for (int tick = 1; tick <= 500; ++tick) {
    wake = ticker.nextTick(wake + milliseconds(120));
    ASSERT_EQ(wake, kStart + seconds(tick));
  }
}

TEST(Ticker, OverrunGivesOneImmediateTickAndDropsTheRest) {
  Ticker ticker(seconds(10), kStart);
  ASSERT_EQ(ticker.nextTick(kStart + milliseconds(100)), kStart + seconds(10));
  // The heartbeat at 10 s ran until 35 s: the ticks of 20 s and 30 s fell
  // inside it; one is pending, the other dropped.
  const Clock::time_point late = kStart + seconds(35);
  EXPECT_EQ(ticker.nextTick(late), late);
  EXPECT_EQ(ticker.nextTick(late + milliseconds(500)), kStart + seconds(40));
  EXPECT_EQ(ticker.nextTick(kStart + seconds(40) + milliseconds(1)), kStart + seconds(50));
}

TEST(Ticker, HeartbeatSlowerThanThePeriodIsFollowedAtOnceWithoutBacklog) {
  Ticker ticker(seconds(30), kStart);
  // The first heartbeat waited 40 s on a silent control center.
  const Clock::time_point afterFirst = kStart + seconds(40);
  EXPECT_EQ(ticker.nextTick(afterFirst), afterFirst);
  EXPECT_EQ(ticker.nextTick(afterFirst + seconds(1)), kStart + seconds(60));
}

TEST(Ticker, HugePeriodNeverOverflows) {
  Ticker ticker(std::chrono::nanoseconds(INT64_MAX), kStart);
  const Clock::time_point next = ticker.nextTick(kStart + seconds(1));
  EXPECT_GT(next, kStart + std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(ticker.nextTick(kStart + seconds(2)), next);
}

}  // namespace
}  // namespace quellmor
