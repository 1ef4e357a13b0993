#pragma once

#include <string>
#include <string_view>

#include "quellmor/cancellation.hpp"
#include "quellmor/config.hpp"
#include "quellmor/http.hpp"
#include "quellmor/log.hpp"

namespace quellmor {

// A URL as it may appear in a log line: as written, unless it carries a
// password, which is masked.
inline std::string loggableUrl(const std::string& written, const Url& parsed) {
  return parsed.userinfo.find(':') == std::string::npos ? written : parsed.redacted();
}

// Announces the node once; every outcome goes to the log only.
void registerNode(const Config& config, Log& log);

// Sends a heartbeat at once and then at a fixed rate until `cancel` fires.
void runHeartbeatLoop(Cancellation& cancel, const Config& config, Log& log);

// One complete heartbeat exchange: sample, send, decode, run the commands.
void sendHeartbeat(Cancellation& cancel, HttpClient& client, const Config& config, Log& log);

// Carries out one command of a heartbeat answer.
void processCommand(std::string_view type, std::string_view data, Log& log);

}  // namespace quellmor
