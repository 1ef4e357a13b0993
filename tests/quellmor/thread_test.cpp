// The one way the agent starts a thread: the system's start runs the task on
// a thread of its own, and a starter put in place decides every start for
// exactly its own scope.

#include "quellmor/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "thread_refusal.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;

TEST(StartDetachedThread, RunsTheTaskOnAThreadOfItsOwn) {
  // Shared: the thread may still hold the promise when the test has returned.
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> ranOn = ran->get_future();
  const Status started = startDetachedThread([ran] { ran->set_value(std::this_thread::get_id()); });
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(ranOn.wait_for(10s), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
}

TEST(ScopedThreadStarter, DecidesEveryStartForItsScopeOnly) {
  auto runs = std::make_shared<std::atomic<int>>(0);
  const auto task = [runs] { ++*runs; };
  {
    const ScopedThreadStarter refusing(testing::refuseThread);
    const Status refused = startDetachedThread(task);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), testing::kThreadRefusal);
    {
      const ScopedThreadStarter system(systemThreadStarter);
      EXPECT_TRUE(startDetachedThread(task));
    }
    EXPECT_FALSE(startDetachedThread(task)) << "the inner scope put the refusing starter back";
  }
  EXPECT_TRUE(startDetachedThread(task)) << "the outer scope put the system's starter back";
  for (int i = 0; i < 1000 && *runs < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);  // a third run, had one been let through, shows by now
  EXPECT_EQ(*runs, 2);
}

}  // namespace
}  // namespace quellmor
