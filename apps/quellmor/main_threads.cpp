#include "quellmor/main_threads.hpp"

#include <thread>
#include <utility>

#include "quellmor/main_os.hpp"
#include "quellmor/thread.hpp"

namespace quellmor {

void startHeartbeatThread(std::function<void()> cycle, Log& log, ProcessHost& host) {
  const Status started = startTaskWithoutStopSignals(std::move(cycle), stacks::kHeartbeat);
  if (started) return;
  // Running on without the cycle, the agent would look alive to its
  // supervisor while the control center hears nothing. Ending it instead lets
  // the supervisor (systemd's Restart=, the service's recovery actions) start
  // it again once the system has threads to spare.
  log.error(events::kStartHeartbeatFailed, {errorField(started.error())});
  log.flush();
  host.end(kExitNoHeartbeatThread);
}

void boundShutdown(std::chrono::nanoseconds bound, Log& log, ProcessHost& host) {
  const Status started = startDetachedThread(
      [bound, &host] {
        std::this_thread::sleep_for(bound);
        host.end(0);
      },
      stacks::kWatchdog);
  // Rather than ending at once: this line is what tells the operator that
  // the system ran out of threads. The stop then has no bound, which matters
  // only if the log's reader has stopped reading as well.
  if (!started) log.warn(events::kStartShutdownWatchdogFailed, {errorField(started.error())});
}

}  // namespace quellmor
