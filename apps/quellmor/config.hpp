#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quellmor/process.hpp"
#include "quellmor/result.hpp"

namespace quellmor {

using Nanos = std::chrono::nanoseconds;

// The effective settings. Built once at start and read-only afterwards, so the
// heartbeat task reads it without a lock.
struct Config {
  std::string ControlURL;
  std::string NodeID;
  std::string NodeSecret;
  std::string Province;
  std::string City;
  std::string PublicIP;
  std::string ProxyUser;
  std::string ProxyPass;
  std::string FRPServerID;
  Nanos HeartbeatInterval{0};
  Nanos HTTPTimeout{0};
};

// What a configuration file says, before it is merged with the other sources:
// the text settings as the file writes them and the durations in the file's
// whole seconds. A setting the file leaves out is empty or 0, never a start
// value, so the merge can tell it apart from one the file gives.
struct ConfigFileSettings {
  std::string ControlURL;
  std::string NodeID;
  std::string NodeSecret;
  std::string Province;
  std::string City;
  std::string PublicIP;
  std::string ProxyUser;
  std::string ProxyPass;
  std::string FRPServerID;
  std::int64_t IntervalSec = 0;  // the file's "interval"
  std::int64_t TimeoutSec = 0;   // the file's "timeout"
};

// Builds the effective configuration from the start values, the configuration
// file, the environment and the command line; its messages go to the host.
// Ends the process through the host on a help request (0), a command-line
// error (2) or a missing required setting (1).
Config parseConfig(int argc, char** argv, ProcessHost& host);

// Reads the configuration file at `path`: exactly what the file says.
Result<ConfigFileSettings> loadConfigFile(const std::string& path);

// Decodes the first JSON value of a configuration file's text; whatever
// follows that value is never examined.
Result<ConfigFileSettings> decodeConfigJson(std::string_view text);

}  // namespace quellmor
