#include "quellmor/main_console.hpp"

#include <cstdio>
#include <cstdlib>

#include "quellmor/notify.hpp"
#include "quellmor/restart.hpp"

namespace quellmor {

// The copy is taken before the configuration step overwrites the secrets in
// argv: a restart hands them on to the new copy.
ConsoleHost::ConsoleHost(int argc, char** argv) : arguments_(argv, argv + argc) {}

const std::vector<std::string>& ConsoleHost::arguments() const {
  return arguments_;
}

void ConsoleHost::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Under systemd the copy starts inside the service's control group: told
// nothing, systemd would see its main process end, stop the copy with the
// rest of the group and start a fresh agent after a pause. Told the copy's
// process id, it tracks the copy as the main process instead and the service
// stays active throughout.
Status ConsoleHost::startCopy(const std::string& program,
                              const std::vector<std::string>& arguments) {
  const Result<std::int64_t> started = startProcess(program, arguments, notify::withheldFromCopy());
  if (!started) return failure(started.error());
  notify::handOver(*started);
  return success();
}

void ConsoleHost::reportReady(std::chrono::nanoseconds heartbeatInterval,
                              std::chrono::nanoseconds requestTimeout) {
  notify::ready(heartbeatInterval, requestTimeout);
}

void ConsoleHost::reportProgress() {
  notify::watchdog();
}

void ConsoleHost::reportStopping() {
  notify::stopping();
}

void ConsoleHost::end(int status) {
  std::_Exit(status);
}

int runOnConsole(int argc, char** argv, AgentEntry agent) {
  ConsoleHost host(argc, argv);
  agent(argc, argv, host);
  return 0;
}

}  // namespace quellmor
