#include "quellmor/config.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quellmor/config_inputs.hpp"
#include "quellmor/platform.hpp"

namespace quellmor {

namespace {

// The process's own argument strings are what every local user reads in
// /proc/PID/cmdline (and `ps` shows), so the secrets in them are overwritten
// once parsed. A restart hands on the copy that rememberArguments kept.
void hideArgumentValues(char** argv, const std::vector<ArgumentSpan>& values) {
  for (const ArgumentSpan& value : values) {
    char* text = argv[value.argument + 1] + value.offset;
    std::memset(text, '*', std::strlen(text));
  }
}

}  // namespace

Config parseConfig(int argc, char** argv, ProcessHost& host) {
  ConfigInputs inputs;
  inputs.program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.environment = environmentVariable;
  inputs.executablePath = executablePath;
  inputs.entryExists = pathExists;
  inputs.loadFile = loadConfigFile;

  ConfigOutcome outcome = buildConfig(inputs);
  if (!outcome.messages.empty()) host.print(outcome.messages);
  // Nothing but this thread exists yet, so ending here abandons no work.
  if (outcome.exitStatus) {
    host.end(*outcome.exitStatus);
    std::exit(*outcome.exitStatus);
  }
  hideArgumentValues(argv, outcome.secretValues);
  return std::move(outcome.config);
}

}  // namespace quellmor
