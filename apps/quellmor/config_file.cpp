#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quellmor/config.hpp"
#include "quellmor/config_world.hpp"
#include "quellmor/json_reader.hpp"

namespace quellmor {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

Error systemError(const char* operation, const std::string& path) {
  return failure(std::string(operation) + " " + path + ": " + std::strerror(errno));
}

Result<std::string> readWholeFile(const std::string& path) {
  errno = 0;
  const FileHandle file(openForReading(path));
  if (!file) return systemError("open", path);
  std::string text;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, count);
  if (std::ferror(file.get())) return systemError("read", path);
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
  auto text = readWholeFile(path);
  if (!text) return failure(text.error());
  return decodeConfigJson(*text);
}

}  // namespace quellmor
