#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quellmor/config_flags.hpp"
#include "quellmor/config_inputs.hpp"
#include "quellmor/config_settings.hpp"
#include "quellmor/text_ascii.hpp"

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
  // The whole seconds of the integer settings, by option name.
  std::map<std::string_view, std::int64_t, std::less<>> seconds{{"interval", kStartIntervalSeconds},
                                                                {"timeout", kStartTimeoutSeconds}};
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

std::optional<std::string> chooseFilePath(const ConfigInputs& inputs, const CommandLine& options) {
  if (auto given = options.text.find("config");
      given != options.text.end() && !given->second.empty())
    return given->second;
  const Result<std::string> executable = inputs.executablePath();
  if (!executable) return std::nullopt;
  std::string besideExecutable = siblingPath(*executable, kFileBesideExecutable);
  if (!inputs.entryExists(besideExecutable)) return std::nullopt;
  return besideExecutable;
}

// The file never clears a setting and never sets a duration that is not
// positive.
void applyFile(Merge& merge, const ConfigFileSettings& file) {
  for (const Setting& setting : settings()) {
    if (setting.fileText != nullptr && !(file.*setting.fileText).empty())
      merge.config.*setting.text = file.*setting.fileText;
    if (setting.fileSeconds != nullptr && file.*setting.fileSeconds > 0)
      merge.seconds[setting.option] = file.*setting.fileSeconds;
  }
}

// A variable counts when it is set and not empty; an integer one only when it
// is plain decimal, and is otherwise ignored silently.
void applyEnvironment(Merge& merge, const ConfigInputs& inputs) {
  for (const Setting& setting : settings()) {
    if (setting.environment.empty()) continue;
    std::optional<std::string> value = inputs.environment(std::string(setting.environment));
    if (!value) continue;
    if (setting.text != nullptr) {
      if (!value->empty()) merge.config.*setting.text = std::move(*value);
    } else if (std::optional<std::int64_t> seconds = ascii::parseDecimalInteger(*value)) {
      merge.seconds[setting.option] = *seconds;
    }
  }
}

// Only options that occurred take effect, so the defaults the usage listing
// shows never do.
void applyOptions(Merge& merge, const CommandLine& options) {
  for (const Setting& setting : settings()) {
    if (auto given = options.text.find(setting.option);
        setting.text != nullptr && given != options.text.end())
      merge.config.*setting.text = given->second;
    if (auto given = options.integers.find(setting.option); given != options.integers.end())
      merge.seconds[setting.option] = given->second;
  }
}

ConfigOutcome endingWith(int status, std::string messages) {
  return {Config{}, std::move(messages), status, {}};
}

}  // namespace

ConfigOutcome buildConfig(const ConfigInputs& inputs) {
  const auto parsed = parseCommandLine(inputs.args);
  if (const auto* stop = std::get_if<CommandLineExit>(&parsed)) {
    const std::string line = stop->message.empty() ? "" : stop->message + "\n";
    return endingWith(stop->status, line + usageListing(inputs.program));
  }
  const CommandLine& options = std::get<CommandLine>(parsed);

  Merge merge;
  if (std::optional<std::string> path = chooseFilePath(inputs, options)) {
    const Result<ConfigFileSettings> file = inputs.loadFile(*path);
    if (file) {
      applyFile(merge, *file);
    } else {
      merge.messages += "warning: failed to load config file: " + file.error() + "\n";
    }
  }
  applyEnvironment(merge, inputs);
  applyOptions(merge, options);

  if (merge.config.ControlURL.empty() || merge.config.NodeID.empty() ||
      merge.config.NodeSecret.empty()) {
    return endingWith(1, merge.messages +
                             "error: control-url, node-id and node-secret are required (via "
                             "flag, env, or config file)\n" +
                             usageListing(inputs.program));
  }

  merge.config.HTTPTimeout = timeoutFromSeconds(merge.seconds["timeout"]);
  std::optional<Nanos> interval = secondsToNanos(merge.seconds["interval"]);
  if (!interval || interval->count() <= 0) {
    merge.messages += "warning: invalid heartbeat interval, using 30s\n";
    interval = secondsToNanos(kStartIntervalSeconds);
  }
  merge.config.HeartbeatInterval = *interval;
  return {std::move(merge.config), std::move(merge.messages), std::nullopt, options.secretValues};
}

}  // namespace quellmor
