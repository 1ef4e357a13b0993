#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/config.hpp"
#include "quellmor/config_settings.hpp"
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

// The settings the file may hold, and their keys, in the table's order.
struct FileKeys {
  std::vector<const Setting*> settings;
  std::vector<std::string_view> keys;
};

const FileKeys& fileKeys() {
  static const FileKeys keys = [] {
    FileKeys out;
    for (const Setting& setting : settings()) {
      if (setting.fileKey.empty()) continue;
      out.settings.push_back(&setting);
      out.keys.push_back(setting.fileKey);
    }
    return out;
  }();
  return keys;
}

void decodeFields(json::Decoder& decoder, json::Value object, ConfigFileSettings& config) {
  const FileKeys& file = fileKeys();
  decoder.forEachField(object, file.keys, [&](std::size_t field, json::Value value) {
    const Setting& setting = *file.settings[field];
    if (setting.fileText != nullptr) {
      decoder.readString(value, setting.fileKey, config.*setting.fileText);
    } else {
      decoder.readInt64(value, setting.fileKey, config.*setting.fileSeconds);
    }
  });
}

}  // namespace

Result<ConfigFileSettings> decodeConfigJson(std::string_view text) {
  const auto top = json::parse(text, json::Extent::FirstValue);
  if (!top) return failure(top.error());
  json::Decoder decoder;
  ConfigFileSettings config;
  if (top->kind == json::Kind::Object) {
    decodeFields(decoder, *top, config);
  } else if (top->kind != json::Kind::Null) {
    decoder.typeError(*top, "", "Config");
  }
  const Status status = decoder.status();
  if (!status) return failure(status.error());
  return config;
}

Result<ConfigFileSettings> loadConfigFile(const std::string& path) {
  bool truncated = false;
  Result<std::string> text = readFileStart(path, truncated);
  if (!text) return failure(text.error());
  Result<ConfigFileSettings> config = decodeConfigJson(*text);
  if (!config && truncated) {
    return failure("read " + path + ": no complete JSON value in its first " +
                   std::to_string(kMaxConfigBytes) + " bytes");
  }
  return config;
}

}  // namespace quellmor
