#include "quellmor/restart.hpp"

#include <string>
#include <vector>

#include "quellmor/platform.hpp"
#include "quellmor/restart_os.hpp"

namespace quellmor {

RestartSystem RestartSystem::forHost(ProcessHost& host) {
  return RestartSystem{
      .scriptPath = kServiceScript,
      .exists = &quellmor::pathExists,
      .startServiceScript = &quellmor::startServiceScript,
      .executablePath = &quellmor::executablePath,
      .startCopy =
          [&host](const std::string& program, const std::vector<std::string>& arguments) {
            return host.startCopy(program, arguments);
          },
      .arguments = [&host] { return host.arguments(); },
      .exit = [&host](int status) { host.end(status); },
  };
}

void restartSelf(ProcessHost& host, Log& log) {
  restartWith(RestartSystem::forHost(host), log);
}

void restartWith(const RestartSystem& system, Log& log) {
  if (!system.scriptPath.empty() && system.exists(system.scriptPath)) {
    log.info(events::kServiceRestart);
    // Whether the shell could be started or not, the node service owns the
    // restart from here on.
    system.startServiceScript();
    system.exit(0);
    return;
  }
  Result<std::string> executable = system.executablePath();
  if (!executable) {
    log.error(events::kExecutablePathFailed, {errorField(executable.error())});
    return;
  }
  // The copy's program name is the full path; every other argument is handed
  // on unchanged, also those after the end of the options.
  std::vector<std::string> arguments = system.arguments();
  if (arguments.empty()) arguments.emplace_back();
  arguments.front() = *executable;
  Status started = system.startCopy(*executable, arguments);
  if (!started) {
    log.error(events::kRestartFailed, {errorField(started.error())});
    return;
  }
  system.exit(0);
}

}  // namespace quellmor
