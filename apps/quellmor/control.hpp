#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quellmor/cancellation.hpp"
#include "quellmor/config.hpp"
#include "quellmor/http.hpp"
#include "quellmor/log.hpp"

namespace quellmor {

// Announces the node once; every outcome goes to the log only.
void registerNode(const Config& config, Log& log);

// What a RESTART command runs: the agent's restart, which returns only when it
// failed; a seam for tests.
using RestartAction = std::function<void()>;

// Sends a heartbeat at once and then at a fixed rate until `cancel` fires.
void runHeartbeatLoop(Cancellation& cancel, const Config& config, Log& log,
                      const RestartAction& restart);

// One complete heartbeat exchange: sample, send, decode, run the commands.
void sendHeartbeat(Cancellation& cancel, HttpClient& client, const Config& config, Log& log,
                   const RestartAction& restart);

// Carries out one command of a heartbeat answer.
void processCommand(std::string_view type, std::string_view data, Log& log,
                    const RestartAction& restart);

}  // namespace quellmor
