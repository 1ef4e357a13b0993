/*
 * Pins down how command line, environment, configuration file and start values combine into one
 * Config, and which messages and exit status result when the start is refused. Most tests fill a
 * FakeWorld, whose run() wraps its members in a ConfigInputs and hands that to buildConfig, so no
 * real file or variable is involved; its records then show which sources were consulted.
 * Table-driven suites cover the order of the sources, the choice of file and the two durations.
 * One test goes through parseConfig and a ProcessHost instead, in a child process, because that
 * path ends the process.
 */
#include "quellmor/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quellmor/config_flags.hpp"
#include "quellmor/config_inputs.hpp"

namespace quellmor {
namespace {

using std::chrono::seconds;

// Not the same as FakeWorld's executable: this name heads the usage listing, while the default
// configuration file is looked for beside /opt/agent/quellmor.
constexpr const char* kProgram = "/usr/local/bin/quellmor";
// One text covers all three settings, so it does not tell which one is missing. It ends in a
// newline, which lets usage() be appended directly.
constexpr const char* kMissingRequired =
    "error: control-url, node-id and node-secret are required (via flag, env, or config file)\n";
constexpr const char* kIntervalWarning = "warning: invalid heartbeat interval, using 30s\n";
// The limits at which the HTTP timeout saturates, in nanoseconds. 9223372037 s would be
// 9223372037000000000 ns, just past kMax at 9223372036854775807.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The three settings without which the agent refuses to start.
const std::vector<std::string> kRequired = {"-control-url", "http://127.0.0.1:8080",
                                            "-node-id",     "node-from-args",
                                            "-node-secret", "placeholder"};

// The required settings go in front because a later occurrence of an option wins and parsing stops
// at the first plain word. That way the caller's arguments can still override them or break the
// line.
std::vector<std::string> withRequired(std::vector<std::string> args) {
  args.insert(args.begin(), kRequired.begin(), kRequired.end());
  return args;
}

// A process's surroundings in miniature: environment, executable, directory
// entries and configuration files, with a record of what was looked at.
struct FakeWorld {
  // A missing key stands for an unset variable, an empty string for one that is set but empty.
  std::map<std::string, std::string> environment;
  // nullopt makes the executablePath callback fail, which leaves no directory to search for a
  // default file.
  std::optional<std::string> executable = "/opt/agent/quellmor";
  // Answers entryExists and nothing else: a path listed here but absent from files is found, yet
  // fails to load.
  std::vector<std::string> entries;
  // Holds Results so that a test can plant either settings or a load error of its own choosing.
  std::map<std::string, Result<ConfigFileSettings>> files;

  // Grows in call order and includes failed loads, so comparing it with an expected vector checks
  // order and number as well.
  std::vector<std::string> loadedPaths;
  int environmentLookups = 0;

  // The callbacks capture this, so they must not outlive the FakeWorld. The records are not reset
  // here; each test therefore uses a fresh FakeWorld for each run.
  ConfigOutcome run(std::vector<std::string> args) {
    ConfigInputs world;
    world.program = kProgram;
    world.args = std::move(args);
    world.environment = [this](const std::string& name) -> std::optional<std::string> {
      ++environmentLookups;
      // operator[] would insert an empty value here and turn an unset variable into a set one for
      // the next lookup.
      auto found = environment.find(name);
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    world.executablePath = [this]() -> Result<std::string> {
      if (!executable) return failure("no executable path here");
      return *executable;
    };
    world.entryExists = [this](const std::string& path) {
      return std::find(entries.begin(), entries.end(), path) != entries.end();
    };
    world.loadFile = [this](const std::string& path) -> Result<ConfigFileSettings> {
      loadedPaths.push_back(path);
      auto found = files.find(path);
      if (found == files.end()) return failure("open " + path + ": no such file or directory");
      return found->second;
    };
    return buildConfig(world);
  }
};

// Zero for either number stands for a setting the file does not give, so the start value stays in
// force: 30 s for the interval, 10 s for the timeout.
ConfigFileSettings fileWith(std::string nodeId, std::int64_t interval = 0,
                            std::int64_t timeout = 0) {
  ConfigFileSettings file;
  file.NodeID = std::move(nodeId);
  file.IntervalSec = interval;
  file.TimeoutSec = timeout;
  return file;
}

std::string usage() {
  return usageListing(kProgram);
}

// Two required settings are missing and a configuration file lies beside the executable, yet
// neither may matter: help has to end the run before the required settings are checked.
TEST(ConfigCommandLine, HelpPrintsOnlyTheListingBeforeAnySourceIsRead) {
  for (const char* help : {"-h", "-help", "--help", "-help=1"}) {
    FakeWorld world;
    world.entries = {"/opt/agent/quellmor.json"};
    const ConfigOutcome outcome = world.run({"-node-id", "x", help});
    EXPECT_EQ(outcome.exitStatus, 0) << help;
    EXPECT_EQ(outcome.messages, usage()) << help;
    EXPECT_TRUE(world.loadedPaths.empty()) << help;
    EXPECT_EQ(world.environmentLookups, 0) << help;
  }
}

TEST(ConfigCommandLine, ErrorsPrintMessageThenListingAndEndWithTwo) {
  // -node-id works as an error case because it stands last on the line, with nothing left to take
  // as its value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"---x"}, "bad flag syntax: ---x\n"},
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-node-id"}, "flag needs an argument: -node-id\n"},
      {{"-interval", "1.5"}, "invalid value \"1.5\" for flag -interval: parse error\n"},
  };
  for (const auto& [args, message] : cases) {
    FakeWorld world;
    world.entries = {"/opt/agent/quellmor.json"};
    world.environment = {{"NODE_ID", "n"}};
    // With all required settings in place, status 2 can only come from the bad argument; a missing
    // setting would end with 1.
    const ConfigOutcome outcome = world.run(withRequired(args));
    EXPECT_EQ(outcome.exitStatus, 2) << message;
    EXPECT_EQ(outcome.messages, message + usage());
    EXPECT_TRUE(world.loadedPaths.empty()) << message;
    EXPECT_EQ(world.environmentLookups, 0) << message;
  }
}

TEST(ConfigCommandLine, UsageNamesTheProgramExactlyAsInvoked) {
  // The four callbacks stay unset, which is enough here because help is answered before any of
  // them is needed.
  ConfigInputs world;
  world.program = "./relative/../quellmor";
  world.args = {"-h"};
  const std::string expected = "Usage of ./relative/../quellmor:\n  -city string\n";
  EXPECT_EQ(buildConfig(world).messages.substr(0, expected.size()), expected);
}

// The node ID is the one setting left out. The explicit path is not among the files, so loading
// fails, but the run goes on to the required check: warning first, then the error, then the
// listing.
TEST(ConfigRequired, MissingSettingEndsWithOneAfterTheFileWarning) {
  FakeWorld world;
  const ConfigOutcome outcome =
      world.run({"-config", "/etc/missing.json", "-control-url", "u", "-node-secret", "s"});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.messages,
            "warning: failed to load config file: open /etc/missing.json: no such file or "
            "directory\n" +
                std::string(kMissingRequired) + usage());
}

// Prints what it is handed behind a mark and ends with 40 + the status.
class PrintingHost : public ProcessHost {
public:
  const std::vector<std::string>& arguments() const override { return arguments_; }
  // The precision in %.*s is needed because a string_view does not have to end in a zero byte.
  void print(std::string_view text) override {
    std::fprintf(stderr, "<printed>%.*s", static_cast<int>(text.size()), text.data());
  }
  Status startCopy(const std::string&, const std::vector<std::string>&) override {
    return failure("no copies here");
  }
  // The offset tells an ending through the host from a plain exit: 0, 1 and 2 become 40, 41 and
  // 42. _Exit leaves at once, without running destructors or atexit handlers inherited from the
  // test program.
  void end(int status) override { std::_Exit(40 + status); }

private:
  std::vector<std::string> arguments_;
};

// Runs in the child process of EXPECT_EXIT, so the variables stay set in the test program itself.
// They are cleared because values from the surrounding environment could supply the required
// settings and let the -config case start.
void parseWithPrintingHost(std::vector<char*>& argv) {
  for (const char* name : {"CONTROL_URL", "NODE_ID", "NODE_SECRET"}) unsetenv(name);
  PrintingHost host;
  parseConfig(static_cast<int>(argv.size()), argv.data(), host);
}

// A process without standard error, or one that must not simply exit (a
// Windows service), has its host take the messages and the exit status.
TEST(ConfigEndTest, MessagesAndExitStatusGoThroughTheHost) {
  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    // A regular expression searched for in the child's standard error. [^<]* cannot cross a second
    // <printed> mark, so warning, error and listing have to arrive in a single print call.
    const char* printed;
  };
  // Reading /dev/null yields no data, which has to count as a failed load. With the variables
  // cleared the required settings are missing too, so the status is 1 and the child ends with 40 +
  // 1 = 41.
  for (const Case& c :
       {Case{{"-config", "/dev/null"},
             41,
             "^<printed>warning: failed to load config file: [^<]*"
             "error: control-url, node-id and node-secret are required[^<]*Usage of quellmor:"},
        Case{{"-bogus"},
             42,
             "^<printed>flag provided but not defined: -bogus[^<]*Usage of quellmor:"},
        Case{{"-help"}, 40, "^<printed>Usage of quellmor:"}}) {
    // Owns the characters that argv points into. It has to be complete before the pointers are
    // taken, since growing the vector may move the strings.
    std::vector<std::string> storage{"quellmor"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    EXPECT_EXIT(parseWithPrintingHost(argv), ::testing::ExitedWithCode(c.exitStatus), c.printed)
        << c.args.front();
  }
}

TEST(ConfigRequired, OptionsAloneAreEnough) {
  FakeWorld world;
  // Not knowing the executable only means that there is no default file to look for; it must not
  // cause a warning.
  world.executable = std::nullopt;
  const ConfigOutcome outcome = world.run(kRequired);
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  EXPECT_EQ(outcome.messages, "");
  EXPECT_EQ(outcome.config.ControlURL, "http://127.0.0.1:8080");
  EXPECT_EQ(outcome.config.NodeID, "node-from-args");
  EXPECT_EQ(outcome.config.HeartbeatInterval, seconds(30));
  EXPECT_EQ(outcome.config.HTTPTimeout, seconds(10));
}

// No source gives these two settings, so they have to stay empty, whatever the listing shows as
// their default.
TEST(ConfigRequired, DisplayedDefaultsAreNeverApplied) {
  FakeWorld world;
  const ConfigOutcome outcome = world.run(kRequired);
  ASSERT_FALSE(outcome.exitStatus);
  EXPECT_EQ(outcome.config.PublicIP, "");
  EXPECT_EQ(outcome.config.FRPServerID, "");
}

// For the file, nullopt means that there is no file at all. For the environment it means an unset
// variable, which a row can tell apart from an empty one.
struct NodeIdCase {
  // Becomes part of the test's name, so GoogleTest needs it to be unique within the suite and free
  // of spaces and punctuation.
  const char* name;
  std::optional<std::string> fromFile;
  std::optional<std::string> fromEnvironment;
  std::vector<std::string> args;
  std::optional<std::string> expected;  // nullopt: the agent refuses to start
};

class NodeIdPrecedence : public testing::TestWithParam<NodeIdCase> {};

// The other two required settings are fixed on the command line, so a refusal to start can only
// mean that the node ID ended up empty.
TEST_P(NodeIdPrecedence, LaterSourcesWin) {
  const NodeIdCase& c = GetParam();
  FakeWorld world;
  if (c.fromFile) {
    world.entries = {"/opt/agent/quellmor.json"};
    world.files.emplace("/opt/agent/quellmor.json", fileWith(*c.fromFile));
  }
  if (c.fromEnvironment) world.environment["NODE_ID"] = *c.fromEnvironment;
  std::vector<std::string> args = {"-control-url", "u", "-node-secret", "s"};
  // Appended at the end, so that a row with a plain word stops the parsing only after the two
  // fixed settings have been taken.
  args.insert(args.end(), c.args.begin(), c.args.end());

  const ConfigOutcome outcome = world.run(args);
  if (!c.expected) {
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.messages, kMissingRequired + usage());
    return;
  }
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  EXPECT_EQ(outcome.config.NodeID, *c.expected);
}

// From weakest to strongest the sources are file, environment and option. An empty environment
// value is passed over and "file" stays, whereas an empty option counts as given: -node-id=
// replaces both "file" and "env" with nothing, and the start is refused. In the last row parsing
// ends at extra, so -node-id x is not seen and the file's value stands.
INSTANTIATE_TEST_SUITE_P(
    Sources, NodeIdPrecedence,
    testing::Values(
        NodeIdCase{"FileOnly", "file", std::nullopt, {}, "file"},
        NodeIdCase{"EnvironmentOverFile", "file", "env", {}, "env"},
        NodeIdCase{"OptionOverBoth", "file", "env", {"-node-id", "opt"}, "opt"},
        NodeIdCase{"EmptyEnvironmentKeepsFile", "file", "", {}, "file"},
        NodeIdCase{
            "EmptyOptionClearsFileAndEnvironment", "file", "env", {"-node-id="}, std::nullopt},
        NodeIdCase{"NoSource", std::nullopt, std::nullopt, {}, std::nullopt},
        NodeIdCase{
            "LastOccurrence", std::nullopt, std::nullopt, {"-node-id", "a", "-node-id", "b"}, "b"},
        NodeIdCase{
            "ParsingStopsAtExtra", "file", std::nullopt, {"extra", "-node-id", "x"}, "file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each value is built from its option's name, -city=v-city for example, so two options that set
// each other's field would be noticed.
TEST(ConfigSources, EveryTextOptionSetsItsOwnField) {
  const std::pair<const char*, std::string Config::*> fields[] = {
      {"control-url", &Config::ControlURL},
      {"node-id", &Config::NodeID},
      {"node-secret", &Config::NodeSecret},
      {"province", &Config::Province},
      {"city", &Config::City},
      {"public-ip", &Config::PublicIP},
      {"proxy-user", &Config::ProxyUser},
      {"proxy-pass", &Config::ProxyPass},
      {"frp-server-id", &Config::FRPServerID}};
  std::vector<std::string> args;
  for (const auto& [option, field] : fields)
    args.push_back("-" + std::string(option) + "=v-" + option);
  FakeWorld world;
  const ConfigOutcome outcome = world.run(args);
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  for (const auto& [option, field] : fields)
    EXPECT_EQ(outcome.config.*field, std::string("v-") + option);
}

TEST(ConfigSources, FileFillsEveryTextFieldAndTheEnvironmentOnlyItsThree) {
  ConfigFileSettings file;
  file.ControlURL = "f-url";
  file.NodeID = "f-id";
  file.NodeSecret = "f-placeholder";
  file.Province = "f-province";
  file.City = "f-city";
  file.PublicIP = "192.0.2.7";
  file.ProxyUser = "f-user";
  file.ProxyPass = "f-pass";
  file.FRPServerID = "f-frp";
  FakeWorld world;
  world.entries = {"/opt/agent/quellmor.json"};
  world.files.emplace("/opt/agent/quellmor.json", file);
  // NODE_ID is absent so that the file's f-id has to survive between two overridden neighbours.
  // PROVINCE and PUBLIC_IP are decoys: they are set, but the file's values must stand.
  world.environment = {{"CONTROL_URL", "e-url"},
                       {"NODE_SECRET", "e-placeholder"},
                       {"PROVINCE", "e-province"},
                       {"PUBLIC_IP", "e-ip"}};

  const ConfigOutcome outcome = world.run({});
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  ConfigFileSettings expected = file;
  expected.ControlURL = "e-url";
  expected.NodeSecret = "e-placeholder";
  const Config& got = outcome.config;
  EXPECT_EQ(got.ControlURL, expected.ControlURL);
  EXPECT_EQ(got.NodeID, expected.NodeID);
  EXPECT_EQ(got.NodeSecret, expected.NodeSecret);
  EXPECT_EQ(got.Province, expected.Province);
  EXPECT_EQ(got.City, expected.City);
  EXPECT_EQ(got.PublicIP, expected.PublicIP);
  EXPECT_EQ(got.ProxyUser, expected.ProxyUser);
  EXPECT_EQ(got.ProxyPass, expected.ProxyPass);
  EXPECT_EQ(got.FRPServerID, expected.FRPServerID);
}

struct FileChoiceCase {
  const char* name;
  std::optional<std::string> executable;
  std::vector<std::string> entries;
  std::vector<std::string> args;
  // Serves twice: it lists the paths for which a file is planted and the exact loads expected.
  std::vector<std::string> loaded;
};

class ConfigFileChoice : public testing::TestWithParam<FileChoiceCase> {};

TEST_P(ConfigFileChoice, LoadsTheChosenPathOnly) {
  const FileChoiceCase& c = GetParam();
  FakeWorld world;
  world.executable = c.executable;
  world.entries = c.entries;
  for (const std::string& path : c.loaded) world.files.emplace(path, fileWith("from-file"));
  const ConfigOutcome outcome = world.run(c.args);
  // Comparing whole vectors also catches a second load, or the default file being read besides an
  // explicit one.
  EXPECT_EQ(world.loadedPaths, c.loaded);
  if (!c.loaded.empty()) {
    // Only the file gives a node ID, so starting proves its values were applied.
    ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
    EXPECT_EQ(outcome.config.NodeID, "from-file");
    EXPECT_EQ(outcome.messages, "");
  } else {
    // The arguments lack a node ID, so without a file the start is refused. The messages hold no
    // warning, because the lack of a default file is not a failure.
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.messages, kMissingRequired + usage());
  }
}

const std::vector<std::string> kRequiredButNodeId = {"-control-url", "u", "-node-secret", "s"};

// Like withRequired, but leaves the node ID for the file to give.
std::vector<std::string> plus(std::vector<std::string> args) {
  args.insert(args.begin(), kRequiredButNodeId.begin(), kRequiredButNodeId.end());
  return args;
}

// The default is quellmor.json in the executable's directory, loaded only if the entry exists; at
// the root the joined path must be /quellmor.json, without a doubled slash. An explicit path is
// loaded without that check, as /etc/q.json is not among the entries, and it replaces the default
// instead of adding to it. An empty -config= falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConfigFileChoice,
    testing::Values(
        FileChoiceCase{"BesideExecutable",
                       "/opt/agent/quellmor",
                       {"/opt/agent/quellmor.json"},
                       plus({}),
                       {"/opt/agent/quellmor.json"}},
        FileChoiceCase{
            "ExecutableAtRoot", "/quellmor", {"/quellmor.json"}, plus({}), {"/quellmor.json"}},
        FileChoiceCase{"NothingBesideExecutable", "/opt/agent/quellmor", {}, plus({}), {}},
        FileChoiceCase{
            "ExecutableUnknown", std::nullopt, {"/opt/agent/quellmor.json"}, plus({}), {}},
        FileChoiceCase{"ExplicitPathNeedsNoEntry",
                       "/opt/agent/quellmor",
                       {"/opt/agent/quellmor.json"},
                       plus({"-config", "/etc/q.json"}),
                       {"/etc/q.json"}},
        FileChoiceCase{"RelativePathAsGiven",
                       std::nullopt,
                       {},
                       plus({"--config=conf/q.json"}),
                       {"conf/q.json"}},
        FileChoiceCase{"EmptyConfigMeansNotGiven",
                       "/opt/agent/quellmor",
                       {"/opt/agent/quellmor.json"},
                       plus({"-config="}),
                       {"/opt/agent/quellmor.json"}},
        FileChoiceCase{"LastConfigWins",
                       std::nullopt,
                       {},
                       plus({"-config=a.json", "-config=b.json"}),
                       {"b.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigFile, LoadFailureWarnsAndTheStartGoesOn) {
  FakeWorld world;
  world.entries = {"/opt/agent/quellmor.json"};
  // The entry exists, so the load is tried, and its error text has to appear unchanged after the
  // warning's prefix.
  world.files.emplace(
      "/opt/agent/quellmor.json",
      Result<ConfigFileSettings>(failure("invalid character 'x' looking for beginning of value")));
  // Shows that the environment is still applied after a failed load: the result is 20 s, not the
  // start value of 30 s.
  world.environment = {{"HEARTBEAT_INTERVAL", "20"}};
  const ConfigOutcome outcome = world.run(kRequired);
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  EXPECT_EQ(outcome.messages,
            "warning: failed to load config file: invalid character 'x' looking for beginning of "
            "value\n");
  EXPECT_EQ(outcome.config.HeartbeatInterval, seconds(20));
}

TEST(ConfigFile, FileSecondsBecomeTheDurations) {
  FakeWorld world;
  world.entries = {"/opt/agent/quellmor.json"};
  // 45 and 7 differ from each other and from the start values 30 and 10, so neither a lost nor a
  // swapped field can pass.
  world.files.emplace("/opt/agent/quellmor.json", fileWith("", 45, 7));
  const ConfigOutcome outcome = world.run(kRequired);
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  EXPECT_EQ(outcome.config.HeartbeatInterval, seconds(45));
  EXPECT_EQ(outcome.config.HTTPTimeout, seconds(7));
}

// Shared by the heartbeat and timeout suites, which differ in the file field they fill and in how
// they treat values out of range.
struct DurationCase {
  const char* name;
  // Goes into IntervalSec for the heartbeat and into TimeoutSec for the timeout. Zero or less
  // counts as not given.
  std::int64_t fileSeconds;
  // HttpTimeout does not read this, and its rows leave it at nullopt.
  std::optional<std::string> environment;  // HEARTBEAT_INTERVAL
  std::vector<std::string> args;
  std::int64_t expectedNanos;
  // When false, the messages must be empty, which also demands silence about environment text that
  // was ignored.
  bool warned = false;
};

class HeartbeatInterval : public testing::TestWithParam<DurationCase> {};

TEST_P(HeartbeatInterval, ComesFromTheStrongestValidSource) {
  const DurationCase& c = GetParam();
  FakeWorld world;
  world.entries = {"/opt/agent/quellmor.json"};
  world.files.emplace("/opt/agent/quellmor.json", fileWith("", c.fileSeconds));
  if (c.environment) world.environment["HEARTBEAT_INTERVAL"] = *c.environment;
  const ConfigOutcome outcome = world.run(withRequired(c.args));
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  // count() gives the bare number of ticks, so this also requires the interval to be kept in
  // nanoseconds.
  EXPECT_EQ(outcome.config.HeartbeatInterval.count(), c.expectedNanos);
  EXPECT_EQ(outcome.messages, c.warned ? kIntervalWarning : "");
}

constexpr std::int64_t kS = 1'000'000'000;

// Environment text that is not a decimal integer is passed over without a warning, so the file's
// 45 stays. The option reads more forms: 0x1E is 16 + 14 = 30, and 3_0 is 30. 9223372036 s still
// fits, as 9223372036000000000 ns. In the last row the environment value is too large, but the
// option's 10 replaces it and no warning appears: only the value that wins is judged.
INSTANTIATE_TEST_SUITE_P(
    Sources, HeartbeatInterval,
    testing::Values(
        DurationCase{"StartValue", 0, std::nullopt, {}, 30 * kS},
        DurationCase{"FileZeroKeepsStart", 0, std::nullopt, {}, 30 * kS},
        DurationCase{"FileNegativeKeepsStart", -5, std::nullopt, {}, 30 * kS},
        DurationCase{"File", 45, std::nullopt, {}, 45 * kS},
        DurationCase{"EnvironmentOverFile", 45, "20", {}, 20 * kS},
        DurationCase{"OptionOverAll", 45, "20", {"-interval", "10"}, 10 * kS},
        DurationCase{"EnvironmentWithUnitIgnored", 45, "30s", {}, 45 * kS},
        DurationCase{"EnvironmentWithSpaceIgnored", 45, " 30", {}, 45 * kS},
        DurationCase{"EnvironmentUnderscoreIgnored", 45, "3_0", {}, 45 * kS},
        DurationCase{"EnvironmentHexIgnored", 45, "0x1E", {}, 45 * kS},
        DurationCase{"EnvironmentEmptyIgnored", 45, "", {}, 45 * kS},
        DurationCase{"EnvironmentPlusSign", 45, "+30", {}, 30 * kS},
        DurationCase{"OptionHex", 0, std::nullopt, {"-interval", "0x1E"}, 30 * kS},
        DurationCase{"OptionUnderscore", 0, std::nullopt, {"-interval=3_0"}, 30 * kS},
        DurationCase{
            "LargestThatFits", 0, std::nullopt, {"-interval", "9223372036"}, 9223372036 * kS},
        DurationCase{"OverflowOverriddenByOption", 0, "9223372037", {"-interval", "10"}, 10 * kS}),
    [](const auto& info) { return std::string(info.param.name); });

// These values are readable, so they beat the weaker sources, and only then are they rejected. The
// interval falls back to the start value, not to the next source: environment 0 over file 45 gives
// 30 s. A sign check after multiplying would not be enough, since -9223372037 s in nanoseconds,
// wrapped to 64 bits, is the positive 9223372036709551616. In the file, zero or less is silently
// skipped, but a value too large does warn.
INSTANTIATE_TEST_SUITE_P(
    FallBack, HeartbeatInterval,
    testing::Values(
        DurationCase{"EnvironmentZero", 45, "0", {}, 30 * kS, true},
        DurationCase{"EnvironmentNegative", 45, "-5", {}, 30 * kS, true},
        DurationCase{"EnvironmentOverflow", 0, "9223372037", {}, 30 * kS, true},
        DurationCase{"OptionZero", 45, std::nullopt, {"-interval", "0"}, 30 * kS, true},
        DurationCase{"OptionNegative", 0, "20", {"-interval=-1"}, 30 * kS, true},
        DurationCase{"OptionOverflow", 0, std::nullopt, {"-interval", "9223372037"}, 30 * kS, true},
        DurationCase{
            "OptionNegativeOverflow", 0, std::nullopt, {"-interval", "-9223372037"}, 30 * kS, true},
        DurationCase{"OptionLargestInteger",
                     0,
                     std::nullopt,
                     {"-interval", "0x7fffffffffffffff"},
                     30 * kS,
                     true},
        DurationCase{"FileOverflow", 9223372037, std::nullopt, {}, 30 * kS, true}),
    [](const auto& info) { return std::string(info.param.name); });

class HttpTimeout : public testing::TestWithParam<DurationCase> {};

// Unlike the heartbeat, the timeout has no fallback: values too large or too small are clamped,
// and no warning is given for them.
TEST_P(HttpTimeout, ComesFromFileOrOptionAndSaturates) {
  const DurationCase& c = GetParam();
  FakeWorld world;
  world.entries = {"/opt/agent/quellmor.json"};
  world.files.emplace("/opt/agent/quellmor.json", fileWith("", 0, c.fileSeconds));
  const ConfigOutcome outcome = world.run(withRequired(c.args));
  ASSERT_FALSE(outcome.exitStatus) << outcome.messages;
  EXPECT_EQ(outcome.config.HTTPTimeout.count(), c.expectedNanos);
  EXPECT_EQ(outcome.messages, "");
}

// An option is taken even when it is zero or negative, so -timeout=0 replaces the file's 7 s and
// -2 gives -2 s, while -3 from the file leaves the 10 s start value alone. One second beyond the
// largest that fits, the result sticks at kMax, or at kMin for the negative side.
INSTANTIATE_TEST_SUITE_P(
    Sources, HttpTimeout,
    testing::Values(
        DurationCase{"StartValue", 0, std::nullopt, {}, 10 * kS},
        DurationCase{"FileNegativeKeepsStart", -3, std::nullopt, {}, 10 * kS},
        DurationCase{"File", 7, std::nullopt, {}, 7 * kS},
        DurationCase{"OptionOverFile", 7, std::nullopt, {"-timeout", "3"}, 3 * kS},
        DurationCase{"OptionZeroMeansNoLimit", 7, std::nullopt, {"-timeout=0"}, 0},
        DurationCase{"OptionNegative", 7, std::nullopt, {"-timeout=-2"}, -2 * kS},
        DurationCase{
            "LargestThatFits", 0, std::nullopt, {"-timeout", "9223372036"}, 9223372036 * kS},
        DurationCase{"OptionSaturatesHigh", 0, std::nullopt, {"-timeout", "9223372037"}, kMax},
        DurationCase{"OptionSaturatesLow", 0, std::nullopt, {"-timeout", "-9223372037"}, kMin},
        DurationCase{"FileSaturatesHigh", 9223372037, std::nullopt, {}, kMax}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quellmor
