// Arbitrary bytes as a heartbeat answer and as a configuration file. Neither
// decode may crash; an answer that decodes is written again with the agent's
// own string writer and must decode to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quellmor/config.hpp"
#include "quellmor/control_messages.hpp"
#include "quellmor/json_reader.hpp"
#include "quellmor/json_writer.hpp"

namespace {

using namespace quellmor;

// The strings are copies, so a list stays usable apart from the response it came from. type is
// plain text and is quoted when written; data is JSON text and is pasted in as it stands.
struct Command {
  std::string type;
  std::string data;
};

std::vector<Command> commandsOf(const HeartbeatResponse& response) {
  std::vector<Command> commands;
  for (const NodeCommand& command : response.Result.Commands) {
    commands.push_back({std::string(command.Type), std::string(command.Data)});
  }
  return commands;
}

// Builds the smallest answer with the same values. Success with code 0 and one command of type a
// with data {"x":1} gives
// {"success":true,"code":0,"result":{"commands":[{"type":"a","data":{"x":1}}]}}.
std::string rewrite(const HeartbeatResponse& response, const std::vector<Command>& commands) {
  std::string body = "{\"success\":";
  body += response.Success ? "true" : "false";
  body += ",\"code\":";
  json::appendInt(body, response.Code);
  body += ",\"result\":{\"commands\":[";
  bool first = true;
  for (const auto& command : commands) {
    body += first ? "{\"type\":" : ",{\"type\":";
    first = false;
    json::appendString(body, command.type);
    // With empty data the member is left out, since a key with nothing after its colon is not
    // JSON. The comparison in checkRoundTrip then expects the absent member to read back as empty.
    if (!command.data.empty()) body += ",\"data\":" + command.data;
    body += '}';
  }
  body += "]}}";
  return body;
}

void checkRoundTrip(const HeartbeatResponse& response) {
  const std::vector<Command> commands = commandsOf(response);
  fuzz::check(commands.size() == response.Result.Commands.size(), "command count disagrees");
  for (const auto& command : commands) {
    fuzz::check(fuzz::isWellFormed(command.type), "decoded type is not UTF-8");
  }
  const std::string body = rewrite(response, commands);
  const auto again = decodeHeartbeatResponse(body);
  // Has to come before the lines below, which look inside the decoded answer.
  fuzz::check(again.ok(), "rewritten answer does not decode");
  fuzz::check(again->Success == response.Success, "success changed");
  fuzz::check(again->Code == response.Code, "code changed");
  const std::vector<Command> decodedAgain = commandsOf(*again);
  // The loop below indexes both lists by the length of commands, so the lengths are compared
  // first. Commands are matched by position, so a changed order counts as a failure too.
  fuzz::check(decodedAgain.size() == commands.size(), "number of commands changed");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    fuzz::check(decodedAgain[i].type == commands[i].type, "type changed");
    fuzz::check(decodedAgain[i].data == commands[i].data, "data changed");
  }
}

// A text that is one whole value is also read, as that same value, when only
// its first value is asked for.
void checkExtentsAgree(std::string_view input) {
  const auto whole = json::parse(input, json::Extent::WholeText);
  // The check runs one way only: for a text that is not one whole value, nothing is asked of
  // FirstValue.
  if (!whole) return;
  const auto first = json::parse(input, json::Extent::FirstValue);
  fuzz::check(first.ok(), "first value fails where the whole text parses");
  fuzz::check(first->kind == whole->kind && first->raw == whole->raw,
              "first value differs from the whole value");
}

}  // namespace

// The same bytes go through three independent checks, and a failed decode is an ordinary outcome
// that just skips the checks depending on it. Empty input takes the same path.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto config = decodeConfigJson(input);
  if (config) {
    fuzz::check(fuzz::isWellFormed(config->ControlURL) && fuzz::isWellFormed(config->NodeSecret),
                "decoded setting is not UTF-8");
  }
  checkExtentsAgree(input);
  const auto response = decodeHeartbeatResponse(input);
  if (response) checkRoundTrip(*response);
  return 0;
}
