#include "quellmor/restart.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "quellmor/config.hpp"
#include "quellmor/restart_platform.hpp"

namespace quellmor {
namespace {

std::vector<std::string>& rememberedArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

RestartHandOff& handOff() {
  static RestartHandOff handOff{&quellmor::startProcess, [](int status) { std::_Exit(status); }};
  return handOff;
}

}  // namespace

void handRestartsTo(RestartHandOff replacement) {
  handOff() = std::move(replacement);
}

void rememberArguments(int argc, char** argv) {
  rememberedArguments().assign(argv, argv + argc);
}

const RestartSystem& RestartSystem::real() {
  static const RestartSystem system{
      .scriptPath = kServiceScript,
      .exists = &quellmor::pathExists,
      .startServiceScript = &quellmor::startServiceScript,
      .executablePath = &quellmor::executablePath,
      .startCopy =
          [](const std::string& program, const std::vector<std::string>& arguments) {
            return handOff().startCopy(program, arguments);
          },
      .arguments = [] { return rememberedArguments(); },
      .exit = [](int status) { handOff().exit(status); },
  };
  return system;
}

void restartSelf(Log& log) {
  restartWith(RestartSystem::real(), log);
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
