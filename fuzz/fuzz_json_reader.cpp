// Arbitrary bytes as a heartbeat answer and as a configuration file. Neither
// decode may crash; an answer that decodes is written again with the agent's
// own string writer and must decode to the same values.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quellmor/config.hpp"
#include "quellmor/control_messages.hpp"
#include "quellmor/json_reader.hpp"
#include "quellmor/json_writer.hpp"

namespace {

using namespace quellmor;

std::string rewrite(const HeartbeatResponse& response) {
  std::string body = "{\"success\":";
  body += response.Success ? "true" : "false";
  body += ",\"code\":";
  json::appendInt(body, response.Code);
  body += ",\"message\":";
  json::appendString(body, response.Message);
  body += ",\"result\":{\"commands\":[";
  bool first = true;
  for (const auto& command : response.Result.Commands) {
    body += first ? "{\"type\":" : ",{\"type\":";
    first = false;
    json::appendString(body, command.Type);
    if (!command.Data.empty()) body += ",\"data\":" + command.Data;
    body += '}';
  }
  body += "]}}";
  return body;
}

void checkRoundTrip(const HeartbeatResponse& response) {
  fuzz::check(fuzz::isWellFormed(response.Message), "decoded message is not UTF-8");
  for (const auto& command : response.Result.Commands) {
    fuzz::check(fuzz::isWellFormed(command.Type), "decoded type is not UTF-8");
  }
  const auto again = decodeHeartbeatResponse(rewrite(response));
  fuzz::check(again.ok(), "rewritten answer does not decode");
  fuzz::check(again->Success == response.Success, "success changed");
  fuzz::check(again->Code == response.Code, "code changed");
  fuzz::check(again->Message == response.Message, "message changed");
  fuzz::check(again->Result.Commands.size() == response.Result.Commands.size(),
              "number of commands changed");
  for (std::size_t i = 0; i < response.Result.Commands.size(); ++i) {
    fuzz::check(again->Result.Commands[i].Type == response.Result.Commands[i].Type, "type changed");
    fuzz::check(again->Result.Commands[i].Data == response.Result.Commands[i].Data, "data changed");
  }
}

// A text that is one whole value is also read, as that same value, when only
// its first value is asked for.
void checkExtentsAgree(std::string_view input) {
  const auto whole = json::parse(input, json::Extent::WholeText);
  if (!whole) return;
  const auto first = json::parse(input, json::Extent::FirstValue);
  fuzz::check(first.ok(), "first value fails where the whole text parses");
  fuzz::check(first->kind == whole->kind && first->raw == whole->raw,
              "first value differs from the whole value");
}

}  // namespace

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
