#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#if QUELLMOR_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cerrno>

#include "quellmor/main_console.hpp"
#include "quellmor/main_os.hpp"
#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

int stopPipe[2] = {-1, -1};
std::atomic<bool> stopQueued{false};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The queue has room for one signal: the first one writes the byte that wakes
// the main thread, every later one is dropped.
void onStopSignal(int) {
  const int savedErrno = errno;
  if (!stopQueued.exchange(true) && stopPipe[1] >= 0) {
    [[maybe_unused]] const auto written = write(stopPipe[1], "s", 1);
  }
  errno = savedErrno;
}

// Started with a standard stream closed (">&-" in a script), the next
// descriptor the agent opens would become that stream: the signal pipe as
// standard error, and the first log line read as a stop signal. The null
// device holds the place instead.
void holdStandardStreamsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, the lower ones being open now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened > 2) close(opened);
  }
}

// A core dump would hold the node's secret, and a dumpable process lets any
// process of the same user read its memory.
void forbidDumps() {
#if QUELLMOR_HAVE_PR_SET_DUMPABLE
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

void prepareProcess() {
  holdStandardStreamsOpen();
  forbidDumps();
  signal(SIGPIPE, SIG_IGN);
}

// The arguments are the bytes the caller passed, which the agent takes as UTF-8.
void useUtf8Arguments(int&, char**&) {}

int launchAgent(int argc, char** argv, AgentEntry agent) {
  return runOnConsole(argc, argv, agent);
}

Log& agentLog() {
  static Log log;
  return log;
}

Status startTaskWithoutStopSignals(std::function<void()> task, std::size_t stackBytes) {
  const sigset_t stopSignals = stopSignalSet();
  sigset_t previous;
  // The new thread inherits the mask in force while it is created.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
  Status started = startDetachedThread(std::move(task), stackBytes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

void subscribeStopSignals() {
  if (pipe2(stopPipe, O_CLOEXEC) != 0) stopPipe[0] = stopPipe[1] = -1;
  // A handler rather than a blocked-signal wait: whichever thread the kernel
  // picks, even one a library started earlier without blocking the signals,
  // runs the handler instead of the default action that ends the process.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void waitForStopSignal() {
  // poll, not a bare read: ThreadSanitizer runs a handler only when the
  // thread is in, or leaves, a call it knows to block; a read restarted
  // under SA_RESTART is none, so the handler would never run there.
  pollfd readable{stopPipe[0], POLLIN, 0};
  char byte = 0;
  while (stopPipe[0] >= 0) {
    if (poll(&readable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const ssize_t got = read(stopPipe[0], &byte, 1);
    if (got == 1) return;
    // Only an interrupted or empty read is worth repeating: an end of file or
    // another error comes back at once, every time, and the loop would spin
    // at full load while the signal it waits for could no longer reach it.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  // Without the pipe the handler's flag is all there is. It is looked at ten
  // times a second: a signal taken by another thread does not wake this one.
  while (!stopQueued) {
    timespec interval{0, 100000000};
    nanosleep(&interval, nullptr);
  }
}

}  // namespace quellmor
