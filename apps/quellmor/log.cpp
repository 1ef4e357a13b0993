/*
 * Turns each logging call into one formatted entry and hands it to the output in a single write.
 * The level methods forward to a shared emit step, which takes the time, gathers a stack trace
 * where one is due, formats into a local string and locks only for the write. Trouble in the
 * logger itself is reported on a separate descriptor under its own mutex and is not returned to
 * the logging caller.
 */
#include "quellmor/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "quellmor/log_format.hpp"
#include "quellmor/log_os.hpp"
#include "quellmor/log_trace.hpp"
#include "quellmor/platform.hpp"

namespace quellmor {

using logdetail::Level;

namespace {

// Borrows the descriptor: it is not closed here, so it must stay open as long as the log is used.
class DescriptorOutput final : public LogOutput {
public:
  explicit DescriptorOutput(int fd) : fd_(fd) {}
  int write(std::string_view text) override { return logdetail::writeAll(fd_, text); }
  int sync() override { return logdetail::syncDescriptor(fd_); }

private:
  int fd_;
};

}  // namespace

// The two mutexes are never held together, so there is no lock order to keep.
struct Log::State {
  std::unique_ptr<LogOutput> output;
  int errorOutputFd;
  std::mutex outputMutex;
  std::mutex errorOutputMutex;

  void emit(Level level, std::string_view message, LogFields fields, const char* file, int line,
            const void* returnAddress) noexcept;
  void reportToErrorOutput(const std::string& text) noexcept;
  void reportCallerUnknown(const logdetail::Instant& instant) noexcept;
  void reportWriteFailure(const logdetail::CivilTime& time, std::int64_t nanosSinceStart,
                          int errnum) noexcept;
};

void Log::State::emit(Level level, std::string_view message, LogFields fields, const char* file,
                      int line, const void* returnAddress) noexcept {
  // Out of memory is the only way to fail here; the entry is then lost, but a
  // logging call never hands a failure to its caller.
  try {
    logdetail::Instant instant = logdetail::now();
    // A null file means the caller is unknown: that is reported first, then the entry is still
    // written, without a trace.
    if (file == nullptr) reportCallerUnknown(instant);
    std::string trace;
    if (file != nullptr && logdetail::carriesTrace(level)) {
      trace = logdetail::stackTrace(returnAddress, file, line);
    }
    logdetail::Entry entry{
        logdetail::localTime(instant.unixNanos), level, file, line, message, fields, trace};
    std::string text;
    text.reserve(160 + trace.size());
    logdetail::appendEntry(text, entry);

    int errnum = 0;
    {
      // Keeps lines of different threads apart and guards the output's own state. Formatting
      // happens before the lock, so a slow trace holds up no other thread, but entries may land
      // slightly out of time order.
      std::lock_guard lock(outputMutex);
      errnum = output->write(text);
    }
    // Runs after the output lock is released, so a slow error output does not block other writers.
    if (errnum != 0) reportWriteFailure(entry.time, instant.nanosSinceStart, errnum);
  } catch (...) {
  }
}

// Results are ignored because there is nowhere left to report a failure.
void Log::State::reportToErrorOutput(const std::string& text) noexcept {
  std::lock_guard lock(errorOutputMutex);
  logdetail::writeAll(errorOutputFd, text);
  logdetail::syncDescriptor(errorOutputFd);
}

void Log::State::reportCallerUnknown(const logdetail::Instant& instant) noexcept {
  try {
    std::string text;
    logdetail::appendLongTimestamp(text, logdetail::utcTime(instant.unixNanos));
    text += " failed to get caller\n";
    reportToErrorOutput(text);
  } catch (...) {
  }
}

// Takes the failed entry's own time rather than reading the clock again, so the report can be
// matched to that entry.
void Log::State::reportWriteFailure(const logdetail::CivilTime& time, std::int64_t nanosSinceStart,
                                    int errnum) noexcept {
  try {
    std::string text;
    logdetail::appendLongTimestamp(text, time);
    logdetail::appendClockReading(text, nanosSinceStart);
    text += " write error: ";
    text += systemErrorText(errnum);
    text += '\n';
    reportToErrorOutput(text);
  } catch (...) {
  }
}

// Stack traces are set up by the first warn or error entry, so an agent that
// never needs one never reads its debug information.
Log::Log(int outputFd, int errorOutputFd)
    : Log(std::make_unique<DescriptorOutput>(outputFd), errorOutputFd) {}

// The braces fill State in declaration order, so a change to its members must be mirrored here.
// The mutexes are built in place because they cannot be moved.
Log::Log(std::unique_ptr<LogOutput> output, int errorOutputFd)
    : state_(new State{std::move(output), errorOutputFd, {}, {}}) {}

// Defined here because deleting State needs its full definition, which the header lacks.
Log::~Log() = default;

// Each level calls emit itself so that its own return address is the log
// statement's: that is where the stack trace starts.
void Log::debug(std::string_view message, LogFields fields, const char* file, int line) {
  state_->emit(Level::Debug, message, fields, file, line, __builtin_return_address(0));
}

void Log::info(std::string_view message, LogFields fields, const char* file, int line) {
  state_->emit(Level::Info, message, fields, file, line, __builtin_return_address(0));
}

void Log::warn(std::string_view message, LogFields fields, const char* file, int line) {
  state_->emit(Level::Warn, message, fields, file, line, __builtin_return_address(0));
}

void Log::error(std::string_view message, LogFields fields, const char* file, int line) {
  state_->emit(Level::Error, message, fields, file, line, __builtin_return_address(0));
}

// Holds the output lock during the sync, so concurrent entries wait for it. Unlike a logging call,
// it returns the error to its caller.
int Log::flush() {
  std::lock_guard lock(state_->outputMutex);
  return state_->output->sync();
}

}  // namespace quellmor
