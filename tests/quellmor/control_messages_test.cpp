/*
 * Checks both directions of the control messages: the text of the request bodies, and what
 * decoding a heartbeat answer yields. The encoders are compared with complete strings, so member
 * order, escaping and the form of numbers are all fixed here. The decoder returns either a
 * response or an error text, so the tests check ok() before they read the response. Decoded
 * commands can point into the body they came from, so the body has to outlive the response;
 * commandsOf and commandTypes copy them into strings of their own for comparison.
 */
#include "quellmor/control_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quellmor {
namespace {

// ---------------------------------------------------------------- request bodies

TEST(RequestBody, WritesTheMetricsRecordInFieldOrderWithSmallIntegersAsNumbers) {
  Metrics metrics;
  // The lowest value of a signed 8-bit integer; it must come out as the digits -128, not as a
  // character.
  metrics.CPUUsage = -128;
  metrics.MemUsage = 100;
  metrics.Connections = 0;
  // Far above 2^53, so an encoder that went through a double would lose the last digits.
  metrics.BytesIn = INT64_MAX;
  metrics.BytesOut = 7;
  metrics.LatencyMs = -1;
  EXPECT_EQ(encodeMetrics(metrics),
            "{\"cpu_usage\":-128,\"mem_usage\":100,\"connections\":0,"
            "\"bytes_in\":9223372036854775807,\"bytes_out\":7,\"latency_ms\":-1}");
}

// Shared sample with a distinct value in each metric, so that two swapped fields would show in the
// written text.
HeartbeatRequest filledHeartbeat() {
  HeartbeatRequest request;
  request.NodeID = "n-17";
  // The quote inside the secret has to be written as \" or it would end the JSON string early.
  request.NodeSecret = "s3cr\"t";
  // Positional: CPU, memory, connections, bytes in, bytes out, latency. Reordering the fields of
  // Metrics would change what these numbers mean.
  request.Metrics = Metrics{12, 45, 3, 812, 640, 23};
  return request;
}

// The fresh request shows that unset fields are written as "" or 0 rather than left out.
TEST(RequestBody, WritesTheHeartbeatBodyWithEveryFieldPresent) {
  const struct {
    const char* name;
    HeartbeatRequest request;
    std::string written;
  } cases[] = {
      {"filled", filledHeartbeat(),
       "{\"node_id\":\"n-17\",\"node_secret\":\"s3cr\\\"t\",\"metrics\":{\"cpu_usage\":12,"
       "\"mem_usage\":45,\"connections\":3,\"bytes_in\":812,\"bytes_out\":640,"
       "\"latency_ms\":23}}"},
      {"fresh", HeartbeatRequest{},
       "{\"node_id\":\"\",\"node_secret\":\"\",\"metrics\":{\"cpu_usage\":0,\"mem_usage\":0,"
       "\"connections\":0,\"bytes_in\":0,\"bytes_out\":0,\"latency_ms\":0}}"},
  };
  for (const auto& c : cases) {
    // The name tells in a failure which row broke, since the loop shares one test.
    EXPECT_EQ(encodeHeartbeatRequest(c.request), c.written) << c.name;
  }
}

// Sample whose values exercise the string encoder. ControlURL is set too, but the expected body
// has no member for it.
Config filledRegistration() {
  Config config;
  config.ControlURL = "http://127.0.0.1:1";
  config.NodeID = "n-17";
  config.NodeSecret = "secret";
  // Set to empty on purpose within a filled record: the member must still be written, as
  // "province":"".
  config.Province = "";
  config.City = "Hang<zh>ou & \xff";
  config.PublicIP = "203.0.113.9";
  config.ProxyUser = "gost";
  // The slash is expected unescaped.
  config.ProxyPass = "pa/ss";
  config.FRPServerID = "frps-1";
  return config;
}

// Members come sorted by name here, unlike the heartbeat body, which keeps field order. The two
// ports and max_connections are the same in both rows, although filledRegistration sets none of
// them.
TEST(RequestBody, WritesEveryRegisterMemberSortedWithItsConstants) {
  const struct {
    const char* name;
    Config config;
    std::string written;
  } cases[] = {
      {"filled", filledRegistration(),
       "{\"city\":\"Hang\\u003czh\\u003eou \\u0026 \\ufffd\",\"frp_server_id\":\"frps-1\","
       "\"local_http_port\":3128,\"local_socks_port\":1080,\"max_connections\":100,"
       "\"node_id\":\"n-17\",\"node_secret\":\"secret\",\"province\":\"\","
       "\"proxy_pass\":\"pa/ss\",\"proxy_user\":\"gost\",\"public_ip\":\"203.0.113.9\"}"},
      {"empty", Config{},
       "{\"city\":\"\",\"frp_server_id\":\"\",\"local_http_port\":3128,"
       "\"local_socks_port\":1080,\"max_connections\":100,\"node_id\":\"\","
       "\"node_secret\":\"\",\"province\":\"\",\"proxy_pass\":\"\",\"proxy_user\":\"\","
       "\"public_ip\":\"\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeRegisterBody(c.config), c.written) << c.name;
  }
}

// ---------------------------------------------------------------- heartbeat answer

struct Command {
  // Owned copies of a NodeCommand's Type and Data, so expected lists can be written as plain
  // literals.
  std::string type;
  std::string data;
  // Lets EXPECT_EQ compare whole vectors of commands, element by element and in order.
  bool operator==(const Command&) const = default;
};

// Reads Commands by iterating and copies the text out, so the returned list no longer depends on
// the response or its body.
std::vector<Command> commandsOf(const HeartbeatResponse& response) {
  std::vector<Command> commands;
  for (const NodeCommand& command : response.Result.Commands) {
    commands.push_back({std::string(command.Type), std::string(command.Data)});
  }
  return commands;
}

// For tests that care only about which commands were found; a command without a type still counts,
// as an empty string.
std::vector<std::string> commandTypes(const HeartbeatResponse& response) {
  std::vector<std::string> types;
  for (const auto& command : commandsOf(response)) types.push_back(command.type);
  return types;
}

TEST(HeartbeatAnswer, DecodesATypicalAnswer) {
  const auto response = decodeHeartbeatResponse(
      R"({"success":true,"code":0,"message":"ok","result":{"commands":[{"type":"RESTART"}]}})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(response->Success);
  EXPECT_EQ(response->Code, 0);
  EXPECT_EQ(response->Result.Commands.size(), 1u);
  // A command without a "data" member has empty data, which differs from "data":null, kept as the
  // text null.
  EXPECT_EQ(commandsOf(*response), (std::vector<Command>{{"RESTART", ""}}));
}

TEST(HeartbeatAnswer, IsRefusedWithTheReadersReasonWhenNotOneJsonValue) {
  // Offsets count bytes from 0: in "{} x" the braces are 0 and 1, the space is 2 and the x is 3.
  EXPECT_EQ(decodeHeartbeatResponse("{} x").error(),
            "json: invalid character 'x' after top-level value at offset 3");
  EXPECT_EQ(decodeHeartbeatResponse("").error(), "json: unexpected end of JSON input at offset 0");
}

TEST(HeartbeatAnswer, KeepsCommandsAsViewsOfTheBody) {
  // Held in a named string because the views are checked against its address range, which must
  // stay valid to the end of the test.
  const std::string body =
      R"({"result":{"commands":[{"type":"UPDATE_CONFIG","data":{"k":[1]}},null,)"
      R"({"type":"RE\u0053TART","data":"x"}]}})";
  const auto response = decodeHeartbeatResponse(body);
  ASSERT_TRUE(response.ok()) << response.error();
  // True when the view lies wholly within the body's bytes. For the null element the Type is
  // empty, and the check below expects false for it, so its view must not point into the body.
  auto inBody = [&](std::string_view text) {
    return text.data() >= body.data() && text.data() + text.size() <= body.data() + body.size();
  };
  for (const NodeCommand& command : response->Result.Commands) {
    // Empty data is exempt: there is no text it would have to point at.
    EXPECT_TRUE(command.Data.empty() || inBody(command.Data)) << command.Data;
    // Only a type written with escapes needs a decoded copy.
    EXPECT_EQ(inBody(command.Type), command.Type == "UPDATE_CONFIG") << command.Type;
  }
  EXPECT_EQ(
      commandsOf(*response),
      (std::vector<Command>{{"UPDATE_CONFIG", R"({"k":[1]})"}, {"", ""}, {"RESTART", R"("x")"}}));
}

// A long list of the shortest elements. The size and the iteration are checked separately, because
// size() could be right while the walk stops early or yields leftovers from an earlier element.
TEST(HeartbeatAnswer, DecodesAListOfNullCommandsAsLongAsTheBodyAllows) {
  const std::size_t count = 200000;
  std::string body = R"({"result":{"commands":[)";
  // The first element goes without a comma, as JSON allows none before it.
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "null" : ",null";
  body += "]}}";
  const auto response = decodeHeartbeatResponse(body);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->Result.Commands.size(), count);
  std::size_t visited = 0;
  std::size_t nonEmpty = 0;
  for (const NodeCommand& command : response->Result.Commands) {
    ++visited;
    if (!command.Type.empty() || !command.Data.empty()) ++nonEmpty;
  }
  EXPECT_EQ(visited, count);
  EXPECT_EQ(nonEmpty, 0u);
}

// The 9996 arrays and the four enclosing levels make 10000 levels in all, which must still decode.
TEST(HeartbeatAnswer, KeepsDeeplyNestedDataAsWritten) {
  // Body, result, commands and the command itself take four of the levels.
  const std::string data = std::string(9996, '[') + std::string(9996, ']');
  // The closing text mirrors the four enclosing levels: command, commands, result and body.
  const std::string body = R"({"result":{"commands":[{"data":)" + data + "}]}}";
  const auto response = decodeHeartbeatResponse(body);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(commandsOf(*response).at(0).data, data);
}

struct CommandsCase {
  std::string body;
  std::vector<std::string> types;
};

TEST(HeartbeatAnswer, MatchesKeysWithoutRegardToCase) {
  const std::vector<CommandsCase> cases = {
      {R"({"RESULT":{"COMMANDS":[{"TYPE":"RESTART"}]}})", {"RESTART"}},
      {R"({"Result":{"Commands":[{"Type":"A"},{"tYpE":"B"}]}})", {"A", "B"}},
      {R"({"result":{"\u0063ommands":[{"\u0054YPE":"C"}]}})", {"C"}},
      // LONG S folds onto s.
      {"{\"result\":{\"command\xc5\xbf\":[{\"type\":\"D\"}]}}", {"D"}},
      // Near misses are unknown keys.
      {R"({"result":{"commands ":[{"type":"E"}],"command":[{"type":"F"}]}})", {}},
      {R"({"result":{"commands":[{"types":"G","typ":"H"}]}})", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = decodeHeartbeatResponse(c.body);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(commandTypes(*response), c.types);
  }
}

// At the top level "commands" is just an unknown key, so its RESTART must not be picked up.
TEST(HeartbeatAnswer, TakesCommandsOnlyFromInsideResult) {
  const auto response = decodeHeartbeatResponse(R"({"commands":[{"type":"RESTART"}]})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(response->Result.Commands.empty());
}

// The types X, Y, Z and W are decoys under unknown keys; only A sits where a command belongs. The
// "}" string checks that skipping a value does not take a brace inside a string for the end of an
// object.
TEST(HeartbeatAnswer, SkipsUnknownKeysWithTheirValues) {
  const auto response = decodeHeartbeatResponse(
      R"({"extra":{"result":{"commands":[{"type":"X"}]}},"list":[{"type":"Y"},"}"],)"
      R"("result":{"other":[{"type":"Z"}],"commands":[{"type":"A","more":{"type":"W"}}]}})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(commandTypes(*response), std::vector<std::string>{"A"});
}

// Keys that differ only in case are the same key: code 1 is replaced by 2. A repeated list
// replaces the earlier one instead of extending it, so A and B are gone, and within the remaining
// command D replaces C.
TEST(HeartbeatAnswer, LetsTheLastOccurrenceOfAKeyWin) {
  const auto response = decodeHeartbeatResponse(
      R"({"code":1,"CODE":2,"message":"a","Message":"b",)"
      R"("result":{"commands":[{"type":"A"},{"type":"B"}],"Commands":[{"type":"C","TYPE":"D"}]}})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->Code, 2);
  EXPECT_EQ(commandTypes(*response), std::vector<std::string>{"D"});
}

// The second result is an empty object: it names no commands, so the list from the first stays.
// Only a repeated "commands" key replaces the list.
TEST(HeartbeatAnswer, MergesARepeatedResultIntoTheRecord) {
  const auto response =
      decodeHeartbeatResponse(R"({"result":{"commands":[{"type":"A"}]},"result":{}})");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(commandTypes(*response), std::vector<std::string>{"A"});
}

TEST(HeartbeatAnswer, AppliesTheNullRules) {
  // A null for a member of the body, result included, leaves the value read earlier in place.
  const auto untouched = decodeHeartbeatResponse(
      R"({"success":true,"code":7,"message":"m","result":{"commands":[{"type":"A"}]},)"
      R"("success":null,"code":null,"message":null,"result":null})");
  ASSERT_TRUE(untouched.ok()) << untouched.error();
  EXPECT_TRUE(untouched->Success);
  EXPECT_EQ(untouched->Code, 7);
  EXPECT_EQ(commandTypes(*untouched), std::vector<std::string>{"A"});

  // A null for the list itself does empty it, unlike null for the members above.
  const auto emptied =
      decodeHeartbeatResponse(R"({"result":{"commands":[{"type":"A"}],"commands":null}})");
  ASSERT_TRUE(emptied.ok()) << emptied.error();
  EXPECT_TRUE(emptied->Result.Commands.empty());

  // A null element is a command with nothing set, and a null type leaves the type as it was, "" or
  // A. A null data is kept as the four characters null, since data is raw text.
  const auto elements = decodeHeartbeatResponse(
      R"({"result":{"commands":[null,{"type":null,"data":null},{"type":"A","type":null}]}})");
  ASSERT_TRUE(elements.ok()) << elements.error();
  EXPECT_EQ(commandsOf(*elements), (std::vector<Command>{{"", ""}, {"", "null"}, {"A", ""}}));
}

// The spaces around null are allowed, and the response keeps its defaults, with Success false.
TEST(HeartbeatAnswer, AcceptsATopLevelNullAsAnAnswerWithoutCommands) {
  const auto response = decodeHeartbeatResponse(" null ");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(response->Result.Commands.empty());
  EXPECT_FALSE(response->Success);
}

struct DataCase {
  std::string written;  // the text of "data" in the body; empty: no "data" member
  std::string data;
};

// White space around the value is dropped but kept inside it: "  -1.5e+3  " gives "-1.5e+3", while
// "[ ]" stays as it is. Strings keep their quotes and escapes undecoded.
TEST(HeartbeatAnswer, KeepsDataAsTheRawBytesOfItsValue) {
  const std::vector<DataCase> cases = {
      {"", ""},
      {"{ \"a\" : [1, 2] ,\"b\":{}}", "{ \"a\" : [1, 2] ,\"b\":{}}"},
      {"\"a\\\"b\\u00e9\\n\"", "\"a\\\"b\\u00e9\\n\""},
      {"  -1.5e+3  ", "-1.5e+3"},
      {"null", "null"},
      {"true", "true"},
      {"[ ]", "[ ]"},
      {"\"\xff\"", "\"\xff\""},  // raw: invalid bytes are not replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Leaves the member out altogether for an empty text, since "data": without a value would not
    // be JSON.
    const std::string member = c.written.empty() ? "" : ",\"data\":" + c.written;
    const std::string body = "{\"result\":{\"commands\":[{\"type\":\"T\"" + member + "}]}}";
    const auto response = decodeHeartbeatResponse(body);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(commandsOf(*response), (std::vector<Command>{{"T", c.data}}));
  }
}

// The error is a part that the message must contain, not necessarily the whole message.
struct TypeErrorCase {
  std::string body;
  std::string error;
};

// For code the notation counts as well as the value: 1e3 is a whole number but is refused for its
// exponent. The two long numbers lie one beyond either end of int64. A wrong element is reported
// under its list's path, as in [5] with result.commands, and a wrong member adds its own name, as
// in result.commands.type.
TEST(HeartbeatAnswer, FailsOnValuesOfTheWrongKind) {
  const std::vector<TypeErrorCase> cases = {
      {R"({"success":"true"})", "json: cannot unmarshal string into field success of type bool"},
      {R"({"success":1})", "json: cannot unmarshal number into field success of type bool"},
      {R"({"code":1.5})", "into field code of type int64"},
      {R"({"code":1e3})", "into field code of type int64"},
      {R"({"code":1E0})", "into field code of type int64"},
      {R"({"code":9223372036854775808})", "into field code of type int64"},
      {R"({"code":-9223372036854775809})", "into field code of type int64"},
      {R"({"code":"1"})", "json: cannot unmarshal string into field code of type int64"},
      {R"({"code":false})", "json: cannot unmarshal bool into field code of type int64"},
      {R"({"message":5})", "json: cannot unmarshal number into field message of type string"},
      {R"({"message":{}})", "json: cannot unmarshal object into field message of type string"},
      {R"({"result":[]})",
       "json: cannot unmarshal array into field result of type HeartbeatResult"},
      {R"({"result":"x"})", "json: cannot unmarshal string into field result of type"},
      {R"({"result":{"commands":{}}})",
       "json: cannot unmarshal object into field result.commands of type []NodeCommand"},
      {R"({"result":{"commands":"RESTART"}})",
       "cannot unmarshal string into field result.commands"},
      {R"({"result":{"commands":[5]}})",
       "json: cannot unmarshal number into field result.commands of type NodeCommand"},
      {R"({"result":{"commands":[{"type":5}]}})",
       "json: cannot unmarshal number into field result.commands.type of type string"},
      {R"([])", "json: cannot unmarshal array into value of type HeartbeatResponse"},
      {R"("x")", "json: cannot unmarshal string into value of type HeartbeatResponse"},
      {R"(12)", "json: cannot unmarshal number into value of type HeartbeatResponse"},
      {R"(true)", "json: cannot unmarshal bool into value of type HeartbeatResponse"},
      // Several wrong values: the first in document order is reported.
      {R"({"success":"yes","code":3,"message":5,"result":{"commands":[{"type":"A"},7]}})",
       "field success"},
      {R"({"code":1.5,"success":"yes"})", "field code"},
      {R"({"message":5,"result":{"commands":[7]},"success":"yes"})", "field message"},
      {R"({"result":{"commands":[{"type":"A"},7,{"type":5}]},"success":"yes"})",
       "field result.commands of type NodeCommand"},
      {R"({"result":{"commands":[{"type":5},7]},"code":"x"})", "field result.commands.type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto response = decodeHeartbeatResponse(c.body);
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().find(c.error), std::string::npos) << response.error();
  }
}

// The two extremes must decode exactly; one step beyond either is refused in
// FailsOnValuesOfTheWrongKind.
TEST(HeartbeatAnswer, AcceptsTheWholeSigned64BitRangeForCode) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"42", 42}};
  for (const auto& [written, value] : cases) {
    const std::string body = "{\"code\":" + written + "}";
    const auto response = decodeHeartbeatResponse(body);
    ASSERT_TRUE(response.ok()) << written << ": " << response.error();
    EXPECT_EQ(response->Code, value);
  }
}

// The error may name the kind of value and the field, but not the text, which could be a secret
// and end up in a log.
TEST(HeartbeatAnswer, NeverEchoesStringValuesInErrors) {
  const auto response = decodeHeartbeatResponse(R"({"code":"hunter2-secret"})");
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().find("hunter2"), std::string::npos) << response.error();
}

}  // namespace
}  // namespace quellmor
