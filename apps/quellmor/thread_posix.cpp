#include "quellmor/thread_posix.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

// What the system takes: at least its minimum, in whole pages.
std::size_t stackSizeFor(std::size_t wanted) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::size_t pageBytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
  long minimum = sysconf(_SC_THREAD_STACK_MIN);
  if (minimum <= 0) minimum = PTHREAD_STACK_MIN;
  const std::size_t bytes = std::max(wanted, static_cast<std::size_t>(minimum));
  return (bytes + pageBytes - 1) / pageBytes * pageBytes;
}

Status refusal(int error) {
  return failure("start thread: " + std::generic_category().message(error));
}

class Attributes {
public:
  Attributes() : status_(pthread_attr_init(&attributes_)) {}
  ~Attributes() {
    if (status_ == 0) pthread_attr_destroy(&attributes_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  int status() const { return status_; }
  pthread_attr_t* get() { return &attributes_; }

private:
  pthread_attr_t attributes_;
  int status_;
};

void* runTask(void* argument) {
  const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return nullptr;
}

}  // namespace

Status systemThreadStarter(std::function<void()> task, std::size_t stackBytes) {
  Attributes attributes;
  if (attributes.status() != 0) return refusal(attributes.status());
  int error = pthread_attr_setstacksize(attributes.get(), stackSizeFor(stackBytes));
  if (error == 0) error = pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  if (error != 0) return refusal(error);
  std::unique_ptr<std::function<void()>> owned;
  try {
    owned = std::make_unique<std::function<void()>>(std::move(task));
  } catch (const std::bad_alloc&) {
    return failure("start thread: out of memory");
  }
  pthread_t thread;
  error = pthread_create(&thread, attributes.get(), runTask, owned.get());
  if (error != 0) return refusal(error);
  owned.release();  // the thread's now
  return success();
}

// ThreadSanitizer keeps its per-thread state in static TLS (over 600 KiB),
// which glibc places on each thread's stack. It adds that to a size asked
// for, but a thread started without one gets the process default as is:
// under a small default such starts fail (EINVAL), so that build keeps the
// C library's own.
#if defined(__SANITIZE_THREAD__)
#define QUELLMOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELLMOR_THREAD_SANITIZER 1
#endif
#endif

Status limitLibraryThreadStacks(std::size_t stackBytes) {
#if defined(QUELLMOR_THREAD_SANITIZER)
  (void)stackBytes;
  return failure("thread stack size: left to ThreadSanitizer");
#elif QUELLMOR_HAVE_PTHREAD_SETATTR_DEFAULT_NP
  Attributes attributes;
  if (attributes.status() != 0) return refusal(attributes.status());
  int error = pthread_attr_setstacksize(attributes.get(), stackSizeFor(stackBytes));
  if (error == 0) error = pthread_setattr_default_np(attributes.get());
  if (error != 0) return failure("thread stack size: " + std::generic_category().message(error));
  return success();
#else
  (void)stackBytes;
  return failure("thread stack size: the C library has no default to set");
#endif
}

}  // namespace quellmor
