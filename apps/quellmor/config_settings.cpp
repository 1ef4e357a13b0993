#include "quellmor/config_settings.hpp"

#include <algorithm>
#include <array>

namespace quellmor {
namespace {

constexpr std::array<Setting, 12> kSettings{{
    {"config", OptionKind::Text, "path to JSON configuration file", "", "", "", nullptr, nullptr},
    {"control-url", OptionKind::Text, "control center API base URL", "", "control_url",
     "CONTROL_URL", &Config::ControlURL, nullptr},
    {"node-id", OptionKind::Text, "unique node ID", "", "node_id", "NODE_ID", &Config::NodeID,
     nullptr},
    {"node-secret", OptionKind::Text, "node authentication secret", "", "node_secret",
     "NODE_SECRET", &Config::NodeSecret, nullptr},
    {"province", OptionKind::Text, "node province", "", "province", "", &Config::Province, nullptr},
    {"city", OptionKind::Text, "node city", "", "city", "", &Config::City, nullptr},
    {"public-ip", OptionKind::Text, "node public ip", "1.2.3.4", "public_ip", "", &Config::PublicIP,
     nullptr},
    {"proxy-user", OptionKind::Text, "GOST proxy user", "", "proxy_user", "", &Config::ProxyUser,
     nullptr},
    {"proxy-pass", OptionKind::Text, "GOST proxy password", "", "proxy_pass", "",
     &Config::ProxyPass, nullptr},
    {"frp-server-id", OptionKind::Text, "FRP server ID", "frps-bj-01", "frp_server_id", "",
     &Config::FRPServerID, nullptr},
    {"interval", OptionKind::Integer, "heartbeat interval in seconds", "", "interval",
     "HEARTBEAT_INTERVAL", nullptr, &Config::IntervalSec},
    {"timeout", OptionKind::Integer, "HTTP request timeout in seconds", "", "timeout", "", nullptr,
     &Config::TimeoutSec},
}};

}  // namespace

std::span<const Setting> settings() {
  return kSettings;
}

const Setting* findSetting(std::string_view name) {
  auto found = std::find_if(kSettings.begin(), kSettings.end(),
                            [name](const Setting& setting) { return setting.option == name; });
  return found == kSettings.end() ? nullptr : &*found;
}

}  // namespace quellmor
