#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quellmor/config.hpp"
#include "quellmor/config_flags.hpp"
#include "quellmor/result.hpp"

// Everything the configuration step takes from the outside world, passed in
// so that the merging of the sources can be exercised without touching the
// real process, file system or environment.
namespace quellmor {

struct ConfigWorld {
  std::string program;            // the first argument, exactly as invoked
  std::vector<std::string> args;  // the arguments after it
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::function<Result<std::string>()> executablePath;
  std::function<bool(const std::string& path)> entryExists;
  std::function<Result<Config>(const std::string& path)> loadFile;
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

ConfigOutcome buildConfig(const ConfigWorld& world);

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens the regular file at the UTF-8 `path` for binary reading. Never waits:
// a FIFO, a device or a directory is refused unread, since reading one could
// block the start or never end.
Result<FileHandle> openRegularFile(const std::string& path);

}  // namespace quellmor
