#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quellmor/config.hpp"
#include "quellmor/config_world.hpp"
#include "quellmor/json_reader.hpp"
#include "quellmor/platform.hpp"

namespace quellmor {

namespace {

// Far beyond any real configuration file, and small enough that a huge or
// endless file cannot exhaust a node's memory. Only the first JSON value
// counts, and a real one ends long before this.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Reads up to the size cap; `truncated` tells whether the file goes on.
Result<std::string> readFileStart(const std::string& path, bool& truncated) {
  Result<FileHandle> file = openRegularFile(path);
  if (!file) return failure(file.error());
  std::string text;
  char buffer[4096];
  std::size_t count = 0;
  while (text.size() <= kMaxConfigBytes &&
         (count = std::fread(buffer, 1, sizeof buffer, file->get())) > 0) {
    text.append(buffer, count);
  }
  if (std::ferror(file->get())) return failure("read " + path + ": " + errnoText(errno));
  truncated = text.size() > kMaxConfigBytes;
  if (truncated) text.resize(kMaxConfigBytes);
  return text;
}

void decodeFields(json::Decoder& decoder, json::Value object, Config& config) {
  static constexpr std::string_view kFields[] = {
      "control_url", "node_id",    "node_secret",   "province", "city",   "public_ip",
      "proxy_user",  "proxy_pass", "frp_server_id", "interval", "timeout"};
  std::string* const texts[] = {&config.ControlURL, &config.NodeID,    &config.NodeSecret,
                                &config.Province,   &config.City,      &config.PublicIP,
                                &config.ProxyUser,  &config.ProxyPass, &config.FRPServerID};
  std::int64_t* const numbers[] = {&config.IntervalSec, &config.TimeoutSec};
  constexpr std::size_t kTextCount = std::size(texts);
  decoder.forEachField(object, kFields, [&](std::size_t field, json::Value value) {
    if (field < kTextCount) {
      decoder.readString(value, kFields[field], *texts[field]);
    } else {
      decoder.readInt64(value, kFields[field], *numbers[field - kTextCount]);
    }
  });
}

}  // namespace

Result<Config> decodeConfigJson(std::string_view text) {
  const auto top = json::parse(text, json::Extent::FirstValue);
  if (!top) return failure(top.error());
  json::Decoder decoder;
  Config config;
  if (top->kind == json::Kind::Object) {
    decodeFields(decoder, *top, config);
  } else if (top->kind != json::Kind::Null) {
    decoder.typeError(*top, "", "Config");
  }
  const Status status = decoder.status();
  if (!status) return failure(status.error());
  return config;
}

Result<Config> loadConfigFile(const std::string& path) {
  bool truncated = false;
  Result<std::string> text = readFileStart(path, truncated);
  if (!text) return failure(text.error());
  Result<Config> config = decodeConfigJson(*text);
  if (!config && truncated) {
    return failure("read " + path + ": no complete JSON value in its first " +
                   std::to_string(kMaxConfigBytes) + " bytes");
  }
  return config;
}

}  // namespace quellmor
