#include <chrono>
#include <cstdlib>
#include <string_view>

#include "quellmor/config.hpp"
#include "quellmor/control.hpp"
#include "quellmor/log.hpp"
#include "quellmor/main_os.hpp"
#include "quellmor/main_threads.hpp"
#include "quellmor/memory.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/url.hpp"

using namespace quellmor;

namespace {

// A stop must end the process even when the log cannot be written: a reader
// of standard error that stopped reading blocks every write, and with it the
// log's lock that the shutdown line waits for.
constexpr std::chrono::seconds kShutdownBound{1};

constexpr std::string_view kAgentStarting = "heartbeat agent starting";
constexpr std::string_view kAgentShuttingDown = "agent shutting down";

void logStart(Log& log, const Config& config) {
  log.info(kAgentStarting, {textField("node_id", config.NodeID),
                            textField("control_url", redactedUrlText(config.ControlURL)),
                            durationField("interval", config.HeartbeatInterval)});
}

[[noreturn]] void runAgent(int argc, char** argv, ProcessHost& host) {
  // The host, the log, the configuration and the cancellation are shared with
  // the heartbeat thread, which is never joined: they live as long as the
  // process.
  static const Config config = parseConfig(argc, argv, host);
  static Log& log = agentLog();
  static ProcessHost& process = host;
  logStart(log, config);
  host.reportRunning();
  registerNode(config, log);

  static Cancellation cancel;
  startHeartbeatThread(
      [] {
        runHeartbeatLoop(
            cancel, config, log, [] { restartSelf(process, log); },
            [] { process.reportProgress(); });
      },
      log, host);
  subscribeStopSignals();
  host.reportReady(config.HeartbeatInterval, config.HTTPTimeout);
  waitForStopSignal();

  // Only this orderly stop reports stopping: a restart ends the process
  // inside the heartbeat task, after the host handed the service over.
  host.reportStopping();
  boundShutdown(kShutdownBound, log, host);
  log.info(kAgentShuttingDown);
  cancel.cancel();
  log.flush();
  // Ends at once: the heartbeat thread may be inside an exchange or a sample,
  // and nothing it holds needs tearing down.
  host.end(0);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  limitAllocatorCaching();
  useUtf8Arguments(argc, argv);
  return launchAgent(argc, argv, runAgent);
}
