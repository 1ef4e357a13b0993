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
#include "quellmor/control_json.hpp"
#include "quellmor/control_json_reader.hpp"
#include "quellmor/control_json_writer.hpp"

namespace {

using namespace quellmor;

// What a member of a body must read back as.
struct Member {
  enum class Want { Text, Number, Object };
  std::string key;
  Want want;
  std::string text;
  std::int64_t number = 0;
};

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
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte >= 0x20, "raw control byte in output");
    fuzz::check(c != '<' && c != '>' && c != '&', "raw HTML character in output");
  }
  fuzz::check(fuzz::isWellFormed(body), "output is not UTF-8");
  fuzz::check(body.find("\xe2\x80\xa8") == std::string_view::npos &&
                  body.find("\xe2\x80\xa9") == std::string_view::npos,
              "raw line or paragraph separator in output");
}

std::int64_t numberOf(const json::Document& document, std::size_t node) {
  std::int64_t value = 0;
  json::Decoder decoder(document);
  decoder.readInt64(node, "number", value);
  fuzz::check(decoder.status().ok(), "number does not read back as int64");
  return value;
}

// Reads the object at `object` and compares its members, in order, with
// `expected`.
void checkObject(const json::Document& document, std::size_t object,
                 const std::vector<Member>& expected) {
  fuzz::check(document.nodes[object].kind == json::Kind::Object, "not an object");
  std::size_t index = 0;
  json::Decoder(document).forEachMember(object, [&](std::string_view key, std::size_t value) {
    fuzz::check(index < expected.size(), "too many members");
    const Member& member = expected[index++];
    fuzz::check(key == member.key, "member out of order");
    switch (member.want) {
      case Member::Want::Text:
        fuzz::check(document.nodes[value].kind == json::Kind::String, "text is not a string");
        fuzz::check(json::unquote(document.raw(value)) == member.text, "text changed");
        break;
      case Member::Want::Number:
        fuzz::check(numberOf(document, value) == member.number, "number changed");
        break;
      case Member::Want::Object:
        fuzz::check(document.nodes[value].kind == json::Kind::Object, "record is not an object");
        break;
    }
  });
  fuzz::check(index == expected.size(), "members missing");
}

// The document refers to `body`, which must outlive it.
json::Document parseBody(const std::string& body) {
  checkSafeBytes(body);
  auto document = json::parse(body, json::Extent::WholeText);
  fuzz::check(document.ok(), "output is not valid JSON");
  fuzz::check(document->raw(0).size() == body.size(), "output has blanks around its value");
  return std::move(*document);
}

void checkHeartbeat(FuzzedDataProvider& input) {
  HeartbeatRequest request;
  request.NodeID = input.ConsumeRandomLengthString(64);
  request.NodeSecret = input.ConsumeRandomLengthString(64);
  request.Metrics.CPUUsage = input.ConsumeIntegral<std::int8_t>();
  request.Metrics.MemUsage = input.ConsumeIntegral<std::int8_t>();
  request.Metrics.Connections = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.BytesIn = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.BytesOut = input.ConsumeIntegral<std::int64_t>();
  request.Metrics.LatencyMs = input.ConsumeIntegral<std::int64_t>();
  const std::string body = encodeHeartbeatRequest(request);
  const json::Document document = parseBody(body);
  checkObject(document, 0,
              {textMember("node_id", request.NodeID), textMember("node_secret", request.NodeSecret),
               objectMember("metrics")});
  const auto& metrics = request.Metrics;
  const std::size_t metricsNode = document.nodes.size() - 13;  // six members, twelve nodes
  checkObject(
      document, metricsNode,
      {numberMember("cpu_usage", metrics.CPUUsage), numberMember("mem_usage", metrics.MemUsage),
       numberMember("connections", metrics.Connections), numberMember("bytes_in", metrics.BytesIn),
       numberMember("bytes_out", metrics.BytesOut), numberMember("latency_ms", metrics.LatencyMs)});
}

void checkRegister(FuzzedDataProvider& input) {
  Config config;
  for (std::string* field :
       {&config.City, &config.FRPServerID, &config.NodeID, &config.NodeSecret, &config.Province,
        &config.ProxyPass, &config.ProxyUser, &config.PublicIP, &config.ControlURL}) {
    *field = input.ConsumeRandomLengthString(64);
  }
  const std::string body = encodeRegisterBody(config);
  const json::Document document = parseBody(body);
  checkObject(
      document, 0,
      {textMember("city", config.City), textMember("frp_server_id", config.FRPServerID),
       numberMember("local_http_port", 3128), numberMember("local_socks_port", 1080),
       numberMember("max_connections", 100), textMember("node_id", config.NodeID),
       textMember("node_secret", config.NodeSecret), textMember("province", config.Province),
       textMember("proxy_pass", config.ProxyPass), textMember("proxy_user", config.ProxyUser),
       textMember("public_ip", config.PublicIP)});
}

void checkString(std::string_view text) {
  std::string written;
  json::appendString(written, text);
  const json::Document document = parseBody(written);
  fuzz::check(document.nodes[0].kind == json::Kind::String, "string is not written as a string");
  fuzz::check(json::unquote(document.raw(0)) == fuzz::replaceIllFormed(text),
              "string does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkString(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider input(data, size);
  checkHeartbeat(input);
  checkRegister(input);
  return 0;
}
