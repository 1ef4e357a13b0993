#include <chrono>
#include <cstdlib>

#include "quellmor/config.hpp"
#include "quellmor/control.hpp"
#include "quellmor/log.hpp"
#include "quellmor/main_platform.hpp"
#include "quellmor/main_threads.hpp"
#include "quellmor/memory.hpp"
#include "quellmor/notify.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/url.hpp"

using namespace quellmor;

namespace {

// A stop must end the process even when the log cannot be written: a reader
// of standard error that stopped reading blocks every write, and with it the
// log's lock that the shutdown line waits for.
constexpr std::chrono::seconds kShutdownBound{1};

void logStart(Log& log, const Config& config) {
  log.info(events::kAgentStarting, {textField("node_id", config.NodeID),
                                    textField("control_url", redactedUrlText(config.ControlURL)),
                                    durationField("interval", config.HeartbeatInterval)});
}

[[noreturn]] void runAgent(int argc, char** argv) {
  static const Config config = parseConfig(argc, argv, configEnd());
  // The log, the configuration and the cancellation are shared with the
  // heartbeat thread, which is never joined: they live as long as the process.
  static Log& log = agentLog();
  logStart(log, config);
  reportStarted();
  registerNode(config, log);

  static Cancellation cancel;
  startHeartbeatThread([] { runHeartbeatLoop(cancel, config, log); }, log);
  subscribeStopSignals();
  notify::ready(config.HeartbeatInterval, config.HTTPTimeout);
  waitForStopSignal();

  boundShutdown(kShutdownBound, log);
  notify::stopping();
  log.info(events::kAgentShuttingDown);
  cancel.cancel();
  log.flush();
  // Ends at once: the heartbeat thread may be inside an exchange or a sample,
  // and nothing it holds needs tearing down.
  endProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  limitAllocatorCaching();
  useUtf8Arguments(argc, argv);
  rememberArguments(argc, argv);
  return launchAgent(argc, argv, runAgent);
}
