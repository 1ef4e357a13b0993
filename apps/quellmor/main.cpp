#include <cstdlib>

#include "quellmor/config.hpp"
#include "quellmor/control.hpp"
#include "quellmor/log.hpp"
#include "quellmor/main_platform.hpp"
#include "quellmor/memory.hpp"
#include "quellmor/restart.hpp"

using namespace quellmor;

namespace {

void logStart(Log& log, const Config& config) {
  log.info(events::kAgentStarting,
           {textField("node_id", config.NodeID), textField("control_url", config.ControlURL),
            durationField("interval", config.HeartbeatInterval)});
}

}  // namespace

int main(int argc, char** argv) {
  prepareProcess();
  limitAllocatorCaching();
  useUtf8Arguments(argc, argv);
  rememberArguments(argc, argv);
  static const Config config = parseConfig(argc, argv);
  // The log, the configuration and the cancellation are shared with the
  // heartbeat thread, which is never joined: they live as long as the process.
  static Log log;
  logStart(log, config);
  registerNode(config, log);

  static Cancellation cancel;
  startTaskWithoutStopSignals([] { runHeartbeatLoop(cancel, config, log); });
  subscribeStopSignals();
  waitForStopSignal();

  log.info(events::kAgentShuttingDown);
  cancel.cancel();
  log.flush();
  // Ends at once: the heartbeat thread may be inside an exchange or a sample,
  // and nothing it holds needs tearing down.
  std::_Exit(0);
}
