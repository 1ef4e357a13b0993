#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quellmor/config_flags.hpp"
#include "quellmor/config_world.hpp"

namespace quellmor {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kStartIntervalSeconds = 30;
constexpr std::int64_t kStartTimeoutSeconds = 10;
constexpr std::u8string_view kFileBesideExecutable = u8"quellmor.json";

std::optional<Nanos> secondsToNanos(std::int64_t seconds) {
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos)) return std::nullopt;
  return Nanos{nanos};
}

// A timeout whose nanosecond count does not fit is clamped: either extreme
// still means that an exchange has no practical time limit.
Nanos timeoutFromSeconds(std::int64_t seconds) {
  if (std::optional<Nanos> nanos = secondsToNanos(seconds)) return *nanos;
  return Nanos{seconds > 0 ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min()};
}

// The record while the sources are merged. The interval stays in whole
// seconds until every source has spoken, so a single check at the end keeps
// a zero, negative or overflowing value from reaching the heartbeat timer.
struct Merge {
  Config config;
  std::int64_t intervalSeconds = kStartIntervalSeconds;
  std::string messages;
};

// Paths are UTF-8 in the agent; going through char8_t keeps Windows from
// reading them in its ANSI code page.
std::string siblingPath(const std::string& path, std::u8string_view name) {
  const std::filesystem::path sibling =
      std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path() / name;
  const std::u8string text = sibling.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> chooseFilePath(const ConfigWorld& world, const CommandLine& options) {
  if (auto given = options.text.find("config");
      given != options.text.end() && !given->second.empty())
    return given->second;
  const Result<std::string> executable = world.executablePath();
  if (!executable) return std::nullopt;
  std::string besideExecutable = siblingPath(*executable, kFileBesideExecutable);
  if (!world.entryExists(besideExecutable)) return std::nullopt;
  return besideExecutable;
}

// The file never clears a setting and never sets a duration that is not
// positive.
void applyFile(Merge& merge, const Config& file) {
  for (const OptionSpec& option : agentOptions()) {
    if (option.field != nullptr && !(file.*option.field).empty())
      merge.config.*option.field = file.*option.field;
  }
  if (file.IntervalSec > 0) merge.intervalSeconds = file.IntervalSec;
  if (file.TimeoutSec > 0) merge.config.HTTPTimeout = timeoutFromSeconds(file.TimeoutSec);
}

void applyEnvironment(Merge& merge, const ConfigWorld& world) {
  const std::pair<const char*, std::string Config::*> textVariables[] = {
      {"CONTROL_URL", &Config::ControlURL},
      {"NODE_ID", &Config::NodeID},
      {"NODE_SECRET", &Config::NodeSecret},
  };
  for (const auto& [name, field] : textVariables) {
    std::optional<std::string> value = world.environment(name);
    if (value && !value->empty()) merge.config.*field = std::move(*value);
  }
  if (std::optional<std::string> interval = world.environment("HEARTBEAT_INTERVAL")) {
    if (std::optional<std::int64_t> seconds = parseDecimalInteger(*interval))
      merge.intervalSeconds = *seconds;
  }
}

// Only options that occurred take effect, so the defaults the usage listing
// shows never do.
void applyOptions(Merge& merge, const CommandLine& options) {
  for (const OptionSpec& option : agentOptions()) {
    auto given = options.text.find(option.name);
    if (option.field != nullptr && given != options.text.end())
      merge.config.*option.field = given->second;
  }
  if (auto interval = options.integers.find("interval"); interval != options.integers.end())
    merge.intervalSeconds = interval->second;
  if (auto timeout = options.integers.find("timeout"); timeout != options.integers.end())
    merge.config.HTTPTimeout = timeoutFromSeconds(timeout->second);
}

ConfigOutcome endingWith(int status, std::string messages) {
  return {Config{}, std::move(messages), status, {}};
}

}  // namespace

ConfigOutcome buildConfig(const ConfigWorld& world) {
  const auto parsed = parseCommandLine(world.args);
  if (const auto* stop = std::get_if<CommandLineExit>(&parsed)) {
    const std::string line = stop->message.empty() ? "" : stop->message + "\n";
    return endingWith(stop->status, line + usageListing(world.program));
  }
  const CommandLine& options = std::get<CommandLine>(parsed);

  Merge merge;
  merge.config.HTTPTimeout = timeoutFromSeconds(kStartTimeoutSeconds);
  if (std::optional<std::string> path = chooseFilePath(world, options)) {
    const Result<Config> file = world.loadFile(*path);
    if (file) {
      applyFile(merge, *file);
    } else {
      merge.messages += "warning: failed to load config file: " + file.error() + "\n";
    }
  }
  applyEnvironment(merge, world);
  applyOptions(merge, options);

  if (merge.config.ControlURL.empty() || merge.config.NodeID.empty() ||
      merge.config.NodeSecret.empty()) {
    return endingWith(1, merge.messages +
                             "error: control-url, node-id and node-secret are required (via "
                             "flag, env, or config file)\n" +
                             usageListing(world.program));
  }

  std::optional<Nanos> interval = secondsToNanos(merge.intervalSeconds);
  if (!interval || interval->count() <= 0) {
    merge.messages += "warning: invalid heartbeat interval, using 30s\n";
    interval = secondsToNanos(kStartIntervalSeconds);
  }
  merge.config.HeartbeatInterval = *interval;
  return {std::move(merge.config), std::move(merge.messages), std::nullopt, options.secretValues};
}

}  // namespace quellmor
