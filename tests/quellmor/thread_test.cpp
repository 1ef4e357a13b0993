// The one way the agent starts a thread: the system's start runs the task on
// a thread of its own, and a starter put in place decides every start for
// exactly its own scope.

#include "quellmor/thread.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "thread_refusal.hpp"
#include "wait_until.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;

// The size of the calling thread's stack as the system set it up.
std::size_t currentStackBytes() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
#else
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  std::size_t bytes = 0;
  pthread_attr_getstacksize(&attributes, &bytes);
  pthread_attr_destroy(&attributes);
  return bytes;
#endif
}

// ThreadSanitizer adds its per-thread state (over 600 KiB of static TLS) to
// every stack asked for.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerShare = std::size_t{1} << 20;
#else
constexpr std::size_t kSanitizerShare = 0;
#endif

// Sizes above every system's minimum and unlike its default, which a starter
// ignoring the size would give instead: far below glibc's 8 MiB; on Windows
// above its 1 MiB, since Wine reserves no thread less than that.
#ifdef _WIN32
constexpr std::size_t kAskedStacks[] = {std::size_t{1280} << 10, std::size_t{2560} << 10};
#else
constexpr std::size_t kAskedStacks[] = {std::size_t{256} << 10, std::size_t{640} << 10};
#endif

TEST(StartDetachedThread, GivesTheThreadTheStackAskedFor) {
  for (const std::size_t asked : kAskedStacks) {
    auto measured = std::make_shared<std::promise<std::size_t>>();
    std::future<std::size_t> stack = measured->get_future();
    const Status started =
        startDetachedThread([measured] { measured->set_value(currentStackBytes()); }, asked);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(stack.wait_for(10s), std::future_status::ready);
    const std::size_t got = stack.get();
    EXPECT_GE(got, asked);
    EXPECT_LT(got, asked + (64 << 10) + kSanitizerShare) << "asked for " << asked;
  }
}

TEST(StartDetachedThread, RunsTheTaskOnAThreadOfItsOwn) {
  // Shared: the thread may still hold the promise when the test has returned.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> ranOn = ran->get_future();
  const Status started =
      startDetachedThread([ran] { ran->set_value(std::this_thread::get_id()); }, stacks::kWatchdog);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(ranOn.wait_for(10s), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
}

TEST(ScopedThreadStarter, DecidesEveryStartForItsScopeOnly) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  const auto task = [runs] { ++*runs; };
  {
    const ScopedThreadStarter refusing(testing::refuseThread);
    const Status refused = startDetachedThread(task, stacks::kWatchdog);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), testing::kThreadRefusal);
    {
      const ScopedThreadStarter system(systemThreadStarter);
      EXPECT_TRUE(startDetachedThread(task, stacks::kWatchdog));
    }
    EXPECT_FALSE(startDetachedThread(task, stacks::kWatchdog))
        << "the inner scope put the refusing starter back";
  }
  EXPECT_TRUE(startDetachedThread(task, stacks::kWatchdog))
      << "the outer scope put the system's starter back";
  EXPECT_TRUE(testing::waitUntil([&] { return *runs >= 2; }, 10s));
  std::this_thread::sleep_for(50ms);  // a third run, had one been let through, shows by now
  EXPECT_EQ(*runs, 2);
}

}  // namespace
}  // namespace quellmor
