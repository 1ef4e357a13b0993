/*
 * Holds the one table of settings that the command-line parser, the usage listing, the file
 * decoder and the merge all walk or search. Each row ties an option name to its file key, its
 * environment variable and the record members it fills, so those steps need no code per setting.
 * An empty key or variable name, or a null member pointer, means that the setting lacks that
 * source or target.
 */
#include "quellmor/config_settings.hpp"

#include <algorithm>
#include <array>

namespace quellmor {
namespace {

// A text setting, which the file gives under `fileKey` when that is not empty.
constexpr Setting text(std::string_view option, std::string_view help,
                       std::string_view shownDefault, std::string_view fileKey,
                       std::string_view environment, std::string Config::*field,
                       std::string ConfigFileSettings::*fileField) {
  return {option, OptionKind::Text, help,   shownDefault, fileKey, environment,
          field,  fileField,        nullptr};
}

// A duration in whole seconds, under the option's own name in the file. The
// merge keeps it in seconds until every source has spoken, so it has no Config
// field here.
constexpr Setting seconds(std::string_view option, std::string_view help,
                          std::string_view environment,
                          std::int64_t ConfigFileSettings::*fileField) {
  // The option name doubles as the file key, and the empty shown default keeps the usage listing
  // from printing one.
  return {option, OptionKind::Integer, help, "", option, environment, nullptr, nullptr, fileField};
}

using File = ConfigFileSettings;

// The config row has no key, variable or member: chooseFilePath reads its value straight from the
// parsed options. The array size must match the number of rows, since a missing row would leave an
// empty Setting at the end.
constexpr std::array<Setting, 12> kSettings{{
    text("config", "path to JSON configuration file", "", "", "", nullptr, nullptr),
    text("control-url", "control center API base URL", "", "control_url", "CONTROL_URL",
         &Config::ControlURL, &File::ControlURL),
    text("node-id", "unique node ID", "", "node_id", "NODE_ID", &Config::NodeID, &File::NodeID),
    text("node-secret", "node authentication secret", "", "node_secret", "NODE_SECRET",
         &Config::NodeSecret, &File::NodeSecret),
    text("province", "node province", "", "province", "", &Config::Province, &File::Province),
    text("city", "node city", "", "city", "", &Config::City, &File::City),
    text("public-ip", "node public ip", "1.2.3.4", "public_ip", "", &Config::PublicIP,
         &File::PublicIP),
    text("proxy-user", "GOST proxy user", "", "proxy_user", "", &Config::ProxyUser,
         &File::ProxyUser),
    text("proxy-pass", "GOST proxy password", "", "proxy_pass", "", &Config::ProxyPass,
         &File::ProxyPass),
    text("frp-server-id", "FRP server ID", "frps-bj-01", "frp_server_id", "", &Config::FRPServerID,
         &File::FRPServerID),
    seconds("interval", "heartbeat interval in seconds", "HEARTBEAT_INTERVAL", &File::IntervalSec),
    seconds("timeout", "HTTP request timeout in seconds", "", &File::TimeoutSec),
}};

}  // namespace

// The span refers to static storage, so fileKeys can keep pointers to the rows for the life of the
// program.
std::span<const Setting> settings() {
  return kSettings;
}

// The match is exact and case-sensitive; an unknown name gives null, which parseCommandLine turns
// into help or an error.
const Setting* findSetting(std::string_view name) {
  auto found = std::find_if(kSettings.begin(), kSettings.end(),
                            [name](const Setting& setting) { return setting.option == name; });
  return found == kSettings.end() ? nullptr : &*found;
}

}  // namespace quellmor
