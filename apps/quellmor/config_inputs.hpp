#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quellmor/config.hpp"
#include "quellmor/config_flags.hpp"
#include "quellmor/result.hpp"

// Everything the configuration step reads from outside the agent, passed in
// so that the merging of the sources can be exercised without touching the
// real process, file system or environment.
namespace quellmor {

struct ConfigInputs {
  std::string program;            // the first argument, exactly as invoked
  std::vector<std::string> args;  // the arguments after it
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::function<Result<std::string>()> executablePath;
  std::function<bool(const std::string& path)> entryExists;
  std::function<Result<ConfigFileSettings>(const std::string& path)> loadFile;
};

// What the configuration step decided: the text for standard error, in the
// order it is to appear, and either the effective record or the status the
// process must end with.
struct ConfigOutcome {
  Config config;
  std::string messages;
  std::optional<int> exitStatus;
  // Where the command line holds secret values, for the caller to hide them.
  std::vector<ArgumentSpan> secretValues;
};

ConfigOutcome buildConfig(const ConfigInputs& inputs);

}  // namespace quellmor
