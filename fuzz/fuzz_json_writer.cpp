// Arbitrary bytes and integers into the heartbeat and register bodies. The
// output must be one valid JSON value with nothing an HTML or JavaScript
// context could misread, and must read back to the values written, invalid
// UTF-8 replaced.

#include <fuzzer/FuzzedDataProvider.h>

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

// What a member of a body must read back as.
struct Member {
  // Text and Number are compared by value. Object only fixes the kind; its contents are left to a
  // second checkObject call on the value the first one returns.
  enum class Want { Text, Number, Object };
  std::string key;
  Want want;
  std::string text;
  std::int64_t number = 0;
};

// Expects the text after replacement, not the bytes written: ill-formed input cannot come back
// unchanged from output that must be UTF-8.
Member textMember(std::string key, std::string_view written) {
  return Member{std::move(key), Member::Want::Text, fuzz::replaceIllFormed(written)};
}

Member numberMember(std::string key, std::int64_t value) {
  return Member{std::move(key), Member::Want::Number, "", value};
}

Member objectMember(std::string key) {
  return Member{std::move(key), Member::Want::Object, ""};
}

void checkSafeBytes(std::string_view body) {
  for (const char c : body) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would compare as -61 and be taken for a
    // control byte, hence the conversion.
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20, "raw control byte in output");
    fuzz::check(c != '<' && c != '>' && c != '&', "raw HTML character in output");
  }
  fuzz::check(fuzz::isWellFormed(body), "output is not UTF-8");
  // These separators are three bytes long in UTF-8, so the loop over single bytes cannot notice
  // them.
  fuzz::check(body.find("\xe2\x80\xa8") == std::string_view::npos &&
                  body.find("\xe2\x80\xa9") == std::string_view::npos,
              "raw line or paragraph separator in output");
}

// The decoder keeps any error to itself, so the status has to be asked for after the read; number
// alone would show a plausible value.
std::int64_t numberOf(json::Value value) {
  std::int64_t number = 0;
  json::Decoder decoder;
  decoder.readInt64(value, "number", number);
  fuzz::check(decoder.status().ok(), "number does not read back as int64");
  return number;
}

// Compares the members of `object`, in order, with `expected`; returns the
// value of the last member that is an object.
json::Value checkObject(json::Value object, const std::vector<Member>& expected) {
  fuzz::check(object.kind == json::Kind::Object, "not an object");
  std::size_t index = 0;
  // Stays a default value when no object is expected, as in the register body, whose caller
  // ignores the result.
  json::Value record;
  json::forEachMember(object, [&](std::string_view key, json::Value value) {
    // Guards the indexing on the next line. Together with the check after the loop it makes the
    // member count exact, so a repeated or additional member fails as surely as a missing one.
    fuzz::check(index < expected.size(), "too many members");
    const Member& member = expected[index++];
    fuzz::check(key == member.key, "member out of order");
    switch (member.want) {
      case Member::Want::Text:
        fuzz::check(value.kind == json::Kind::String, "text is not a string");
        fuzz::check(json::unquote(value.raw) == member.text, "text changed");
        break;
      case Member::Want::Number:
        fuzz::check(numberOf(value) == member.number, "number changed");
        break;
      case Member::Want::Object:
        fuzz::check(value.kind == json::Kind::Object, "record is not an object");
        record = value;
        break;
    }
  });
  fuzz::check(index == expected.size(), "members missing");
  return record;
}

// The value refers to `body`, which must outlive it.
json::Value parseBody(const std::string& body) {
  checkSafeBytes(body);
  const auto value = json::parse(body, json::Extent::WholeText);
  fuzz::check(value.ok(), "output is not valid JSON");
  // raw is the value's own text, so equal sizes mean that the value fills the body from first byte
  // to last.
  fuzz::check(value->raw.size() == body.size(), "output has blanks around its value");
  return *value;
}

// The order of the Consume calls decides which input bytes end up in which field. Reordering them
// gives saved fuzz inputs a different meaning.
void checkHeartbeat(FuzzedDataProvider& input) {
  HeartbeatRequest request;
  request.NodeID = input.ConsumeRandomLengthString(64);
  request.NodeSecret = input.ConsumeRandomLengthString(64);
  // An int8_t runs from -128 to 127, so the writer also gets usages that no percentage could have
  // and must still write them unchanged.
  request.Metrics.CPUUsage = input.ConsumeIntegral<std::int8_t>();
  request.Metrics.MemUsage = input.ConsumeIntegral<std::int8_t>();
  request.Metrics.Connections = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.BytesIn = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.BytesOut = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.LatencyMs = input.ConsumeIntegral<std::int64_t>();
  const std::string body = encodeHeartbeatRequest(request);
  // Checks the outer object and keeps the metrics value for the second checkObject below. That
  // value still refers to body, which is why body is a named variable and not a temporary.
  const json::Value metricsValue = checkObject(
      parseBody(body), {textMember("node_id", request.NodeID),
                        textMember("node_secret", request.NodeSecret), objectMember("metrics")});
  const auto& metrics = request.Metrics;
  checkObject(
      metricsValue,
      {numberMember("cpu_usage", metrics.CPUUsage), numberMember("mem_usage", metrics.MemUsage),
       numberMember("connections", metrics.Connections), numberMember("bytes_in", metrics.BytesIn),
       numberMember("bytes_out", metrics.BytesOut), numberMember("latency_ms", metrics.LatencyMs)});
}

// ControlURL is filled like the other settings but is absent from the expected list, so the check
// fails if it ever turns up in the register body.
void checkRegister(FuzzedDataProvider& input) {
  Config config;
  for (std::string* field :
       {&config.City, &config.FRPServerID, &config.NodeID, &config.NodeSecret, &config.Province,
        &config.ProxyPass, &config.ProxyUser, &config.PublicIP, &config.ControlURL}) {
    *field = input.ConsumeRandomLengthString(64);
  }
  const std::string body = encodeRegisterBody(config);
  // The list follows the order the body must have, which is alphabetical by key. The expected
  // 3128, 1080 and 100 are the same for every input.
  checkObject(
      parseBody(body),
      {textMember("city", config.City), textMember("frp_server_id", config.FRPServerID),
       numberMember("local_http_port", 3128), numberMember("local_socks_port", 1080),
       numberMember("max_connections", 100), textMember("node_id", config.NodeID),
       textMember("node_secret", config.NodeSecret), textMember("province", config.Province),
       textMember("proxy_pass", config.ProxyPass), textMember("proxy_user", config.ProxyUser),
       textMember("public_ip", config.PublicIP)});
}

// A lone string is a whole JSON value, so parseBody applies to it as it does to the two bodies.
void checkString(std::string_view text) {
  std::string written;
  json::appendString(written, text);
  const json::Value value = parseBody(written);
  fuzz::check(value.kind == json::Kind::String, "string is not written as a string");
  fuzz::check(json::unquote(value.raw) == fuzz::replaceIllFormed(text),
              "string does not read back");
}

}  // namespace

// The bytes are used twice: first whole, as one string with no length limit, then from the start
// again, cut into fields. Both body checks draw on the same provider, so checkRegister gets only
// what checkHeartbeat leaves, and with short input its fields may all be empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkString(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  checkHeartbeat(input);
  checkRegister(input);
  return 0;
}
