/*
 * Sends each startDetachedThread call through one process-wide starter held in an atomic, so a
 * swap may overlap a start on another thread; swaps must nest.
 */
#include "quellmor/thread.hpp"

#include <atomic>
#include <utility>

namespace quellmor {
namespace {

std::atomic<ThreadStarter> currentStarter{systemThreadStarter};

}  // namespace

Status startDetachedThread(std::function<void()> task, std::size_t stackBytes) {
  return currentStarter.load()(std::move(task), stackBytes);
}

ScopedThreadStarter::ScopedThreadStarter(ThreadStarter starter)
    : replaced_(currentStarter.exchange(starter)) {}

ScopedThreadStarter::~ScopedThreadStarter() {
  currentStarter.store(replaced_);
}

}  // namespace quellmor
