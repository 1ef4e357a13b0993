#include "quellmor/thread.hpp"

#include <atomic>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quellmor {
namespace {

std::atomic<ThreadStarter> currentStarter{systemThreadStarter};

}  // namespace

Status systemThreadStarter(std::function<void()> task) {
  // std::thread has no other way to report a refusal than to throw; it ends
  // here, where it becomes a value like every other failure of the agent.
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& refusal) {
    return failure(std::string("start thread: ") + refusal.what());
  } catch (const std::bad_alloc&) {
    return failure("start thread: out of memory");
  }
  return success();
}

Status startDetachedThread(std::function<void()> task) {
  return currentStarter.load()(std::move(task));
}

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter)
    : replaced_(currentStarter.exchange(starter)) {}

ScopedThreadStarter::~ScopedThreadStarter() {
  currentStarter.store(replaced_);
}

}  // namespace quellmor
