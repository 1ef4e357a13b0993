#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

namespace quellmor {

// One typed member of a log line. Fields only live for the duration of the
// logging call, so they hold views.
struct LogField {
  enum class Kind : std::uint8_t { Text, Int64, Int8, Duration, Error };
  std::string_view key;
  Kind kind = Kind::Text;
  std::string_view text;    // Text and Error
  std::int64_t number = 0;  // Int64, Int8 and Duration (nanoseconds)
};

inline LogField textField(std::string_view key, std::string_view value) {
  return {key, LogField::Kind::Text, value, 0};
}
inline LogField int64Field(std::string_view key, std::int64_t value) {
  return {key, LogField::Kind::Int64, {}, value};
}
inline LogField int8Field(std::string_view key, std::int8_t value) {
  return {key, LogField::Kind::Int8, {}, value};
}
inline LogField durationField(std::string_view key, std::chrono::nanoseconds value) {
  return {key, LogField::Kind::Duration, {}, value.count()};
}
// The agent's error fields are always keyed "error".
inline LogField errorField(std::string_view errorText) {
  return {"error", LogField::Kind::Error, errorText, 0};
}

using LogFields = std::initializer_list<LogField>;

// Where a log's lines go: a descriptor, or for a Windows service, which has
// none, a file of its own.
class LogOutput {
public:
  virtual ~LogOutput() = default;
  // Hands one whole line on; returns 0 or the error number of the failure.
  virtual int write(std::string_view text) = 0;
  // Commits what was written to stable storage; returns 0 or an error number.
  virtual int sync() = 0;
};

// The diagnostic log: one line per entry on standard error, safe to use from
// several threads. Warn and error entries carry the caller's stack trace.
class Log {
public:
  // Standard error as output and as error output; the descriptors are a seam
  // for tests.
  explicit Log(int outputFd = 2, int errorOutputFd = 2);
  // Lines go to `output`; write failures are reported on the descriptor.
  explicit Log(std::unique_ptr<LogOutput> output, int errorOutputFd = 2);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  void debug(std::string_view message, LogFields fields = {}, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());
  void info(std::string_view message, LogFields fields = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  void warn(std::string_view message, LogFields fields = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
  void error(std::string_view message, LogFields fields = {}, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());

  // Commits what was written to stable storage; returns 0 or an errno value.
  int flush();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The complete set of the agent's log messages.
namespace events {
inline constexpr std::string_view kAgentStarting = "heartbeat agent starting";
inline constexpr std::string_view kAgentShuttingDown = "agent shutting down";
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
inline constexpr std::string_view kServiceRestart =
    "Buildroot service found, triggering full node restart";
inline constexpr std::string_view kExecutablePathFailed = "get executable path failed";
inline constexpr std::string_view kRestartFailed = "restart failed";
inline constexpr std::string_view kStartHeartbeatFailed = "start heartbeat thread failed";
inline constexpr std::string_view kStartShutdownWatchdogFailed = "start shutdown watchdog failed";
}  // namespace events

}  // namespace quellmor
