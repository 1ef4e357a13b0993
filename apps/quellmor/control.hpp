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

// What the cycle runs after every heartbeat, however it ended: the proof of
// progress a service manager's watchdog waits for; a seam for tests.
using ProgressAction = std::function<void()>;

// Sends a heartbeat at once and then at a fixed rate until `cancel` fires,
// running `progress` after each.
void runHeartbeatLoop(Cancellation& cancel, const Config& config, Log& log,
                      const RestartAction& restart, const ProgressAction& progress);

// One complete heartbeat exchange: sample, send, decode, run the commands.
void sendHeartbeat(Cancellation& cancel, HttpClient& client, const Config& config, Log& log,
                   const RestartAction& restart);

// Carries out one command of a heartbeat answer.
void processCommand(std::string_view type, std::string_view data, Log& log,
                    const RestartAction& restart);

// The log messages of the registration, the heartbeats and the commands.
namespace events {
inline constexpr std::string_view kRegistering = "registering node with server";
inline constexpr std::string_view kBuildRegisterFailed = "build register request failed";
inline constexpr std::string_view kRegisterFailed = "register request failed";
inline constexpr std::string_view kRegistered = "node registered successfully";
inline constexpr std::string_view kRegisterRejected = "register rejected by server";
inline constexpr std::string_view kBuildHeartbeatFailed = "build heartbeat request failed";
inline constexpr std::string_view kHeartbeatFailed = "heartbeat request failed";
inline constexpr std::string_view kHeartbeatRejected = "heartbeat rejected by server";
inline constexpr std::string_view kParseHeartbeatFailed = "parse heartbeat response failed";
inline constexpr std::string_view kHeartbeatSent = "heartbeat sent";
inline constexpr std::string_view kReceivedCommand = "received command";
inline constexpr std::string_view kRestartCommand = "restart command received, restarting process";
inline constexpr std::string_view kConfigUpdateCommand =
    "config update command received (not yet implemented)";
inline constexpr std::string_view kProxyPassUpdateCommand =
    "proxy password update command received (not yet implemented)";
inline constexpr std::string_view kUnknownCommand = "unknown command type";
}  // namespace events

}  // namespace quellmor
