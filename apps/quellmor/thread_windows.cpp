#include <errno.h>
#include <process.h>
#include <stdint.h>
#include <windows.h>

#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

unsigned __stdcall runTask(void* argument) {
  const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return 0;
}

}  // namespace

Status systemThreadStarter(std::function<void()> task, std::size_t stackBytes) {
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(task));
  } catch (const std::bad_alloc&) {
    return failure("start thread: out of memory");
  }
  // The size is what the thread reserves; Windows commits its stack page by
  // page as it grows, so the reservation bounds the address space only.
  const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), runTask,
                                          owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    return failure("start thread: " + std::generic_category().message(errno));
  }
  owned.release();  // the thread's now
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return success();
}

}  // namespace quellmor
