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

}  // namespace quellmor
