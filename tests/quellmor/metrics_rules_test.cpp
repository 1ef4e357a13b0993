/*
 * Checks the platform-independent rules of the metrics with tables of inputs and expected values:
 * load between two processor samples, whole percentages, proxy ports and the target of a connect
 * probe. The last test swaps the thread starter to show how name resolution behaves when its
 * thread can't be started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "quellmor/metrics_internal.hpp"
#include "thread_refusal.hpp"

namespace quellmor::metrics {
namespace {

// Two samples of running totals; the load comes from their differences, not from either sample
// alone.
struct LoadCase {
  const char* name;
  ProcessorTimes first;
  ProcessorTimes second;
  int expected;
};

// {total, idle, ioWait}; busy = total - idle - ioWait.
const LoadCase kLoadCases[] = {
    {"half busy", {100, 50, 0}, {200, 100, 0}, 50},
    {"io wait is not busy", {100, 40, 10}, {200, 60, 60}, 30},
    {"busy did not grow", {100, 50, 0}, {200, 150, 0}, 0},
    {"busy shrank", {100, 10, 0}, {200, 120, 0}, 0},
    {"nothing grew", {100, 50, 0}, {100, 50, 0}, 0},
    {"busy grew but total did not", {100, 60, 0}, {100, 50, 0}, 100},
    {"busy grew while total shrank", {100, 60, 0}, {90, 40, 0}, 100},
    {"all busy", {100, 50, 0}, {200, 50, 0}, 100},
    {"more busy than total clamps to 100", {100, 50, 0}, {110, 30, 0}, 100},
    {"99.99 percent truncates", {0, 0, 0}, {10000, 1, 0}, 99},
    {"0.9 percent truncates to 0", {0, 0, 0}, {1000, 991, 0}, 0},
    {"one third", {0, 0, 0}, {3, 2, 0}, 33},
    {"two thirds", {0, 0, 0}, {3, 1, 0}, 66},
};

// Busy time that didn't grow gives 0, whatever the total did; if it grew while the total didn't,
// the answer is 100. Otherwise it is the truncated share: for the io wait case busy goes from 50
// to 80 while total grows by 100, hence 30. Growth of 30 busy against 10 total would be 300 and is
// clamped.
TEST(ProcessorLoad, FollowsTheWindowRules) {
  for (const auto& c : kLoadCases) {
    EXPECT_EQ(processorLoad(c.first, c.second), c.expected) << c.name;
  }
}

// Fractions are cut off, not rounded, so 99.99 stays 99 and 100 appears only for a full load or
// more.
TEST(WholePercent, ClampsAndTruncates) {
  const struct {
    double percent;
    int expected;
  } cases[] = {{-3, 0}, {0, 0}, {0.99, 0}, {45.999, 45}, {99.99, 99}, {100, 100}, {130, 100}};
  for (const auto& c : cases) EXPECT_EQ(wholePercent(c.percent), c.expected) << c.percent;
}

TEST(ProxyPort, OnlyTheTwoProxyPorts) {
  const struct {
    std::uint16_t port;
    bool proxy;
  } cases[] = {{1080, true},  {3128, true},  {1081, false}, {1079, false},
               {3129, false}, {8080, false}, {0, false},    {65535, false}};
  for (const auto& c : cases) EXPECT_EQ(isProxyPort(c.port), c.proxy) << c.port;
}

// Only https defaults to 443; other schemes, even an empty one, get 80. Brackets around an IPv6
// literal are dropped from the target host, and a written port is kept even if it is 0.
TEST(ProbeTarget, AddsTheSchemesDefaultPortOnlyWhenNoneIsWritten) {
  const struct {
    const char* scheme;
    const char* host;
    const char* port;
    const char* targetHost;
    const char* targetPort;
  } cases[] = {
      {"https", "control.example", "", "control.example", "443"},
      {"http", "control.example", "", "control.example", "80"},
      {"ftp", "control.example", "", "control.example", "80"},
      {"", "control.example", "", "control.example", "80"},
      {"https", "control.example", "8443", "control.example", "8443"},
      {"http", "control.example", "443", "control.example", "443"},
      {"https", "[2001:db8::1]", "", "2001:db8::1", "443"},
      {"http", "[::1]", "8080", "::1", "8080"},
      {"https", "[::ffff:10.0.0.1]", "", "::ffff:10.0.0.1", "443"},
      {"http", "", "", "", "80"},
      {"https", "", "", "", "443"},
      {"http", "10.1.2.3", "0", "10.1.2.3", "0"},
      {"http", "10.1.2.3", "65535", "10.1.2.3", "65535"},
  };
  for (const auto& c : cases) {
    Url url;
    url.scheme = c.scheme;
    url.host = c.host;
    url.port = c.port;
    const auto target = probeTarget(url);
    ASSERT_TRUE(target.ok()) << c.scheme << " " << c.host << " " << c.port;
    EXPECT_EQ(target->host, c.targetHost) << c.host;
    EXPECT_EQ(target->port, c.targetPort) << c.scheme << " " << c.port;
  }
  // One above the largest port, a number far too long, a trailing letter and two signs: the port
  // must consist of digits alone and fit 16 bits.
  for (const char* badPort : {"65536", "99999999999", "8o", "+80", "-1"}) {
    Url url;
    url.scheme = "http";
    url.host = "host";
    url.port = badPort;
    EXPECT_FALSE(probeTarget(url).ok()) << badPort;
  }
}

// Without a thread for it there is no resolution, and no waiting for one.
TEST(ResolveBefore, ARefusedThreadFailsAtOnceWithoutResolving) {
  const struct {
    const char* name;
    ThreadStarter starter;
    bool resolved;
    std::string error;
  } cases[] = {
      {"started", systemThreadStarter, true, ""},
      {"refused", testing::refuseThread, false,
       std::string("name resolution: ") + testing::kThreadRefusal},
  };
  for (const auto& c : cases) {
    // Replaces the starter for this turn of the loop only.
    const ScopedThreadStarter starter(c.starter);
    // Owned by the resolver, which outlives the call when it is abandoned.
    auto calls = std::make_shared<std::atomic<int>>(0);
    const auto start = ProbeClock::now();
    const Result<int> addresses =
        resolveBefore<int>(start + std::chrono::seconds(10), [calls]() -> Result<int> {
          ++*calls;
          return 42;
        });
    // The deadline is 10 seconds away, so ending within 5 shows that a refused thread doesn't lead
    // to waiting the deadline out.
    EXPECT_LT(ProbeClock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(addresses.ok(), c.resolved) << c.name;
    EXPECT_EQ(addresses.error(), c.error) << c.name;
    // Zero calls on refusal also rules out a fallback that resolves on the calling thread, which
    // could block past the deadline.
    EXPECT_EQ(*calls, c.resolved ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace quellmor::metrics
