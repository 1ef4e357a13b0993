#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "quellmor/log_trace.hpp"

namespace quellmor::logdetail {

namespace {

// libbacktrace keeps what it has read of the executable's debug information in
// one state for the life of the process; threaded, so every thread shares it.
backtrace_state* sharedState() {
  static backtrace_state* const state =
      backtrace_create_state(backtraceExecutable(), /*threaded=*/1, nullptr, nullptr);
  return state;
}

// A stack missing some names is still worth writing: errors only mean less
// detail, and they must never reach the log's caller.
void ignoreError(void*, const char*, int) {}

std::string readableName(const std::string& name) {
  if (name.empty()) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || demangled == nullptr) return name;
  return readableFunctionName(demangled.get());
}

bool isMangled(const std::string& name) {
  return name.starts_with("_Z");
}

int collectFrame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  frames.push_back({pc, function != nullptr ? function : "", file != nullptr ? file : "", line});
  // The process's entry point is the outermost frame any trace shows.
  return frames.back().function == "main" ? 1 : 0;
}

void collectSymbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  if (symbol != nullptr) *static_cast<std::string*>(data) = symbol;
}

// Debug information names a function of internal linkage (an anonymous
// namespace, a template over a local type) without its scope, and a binary
// without debug information not at all. The symbol table has the full
// mangled name, but only of the function the code was compiled into, which
// is the last of the frames reported for one address.
void nameFromSymbolTable(backtrace_state* state, Frame& frame) {
  std::string symbol;
  backtrace_syminfo(state, frame.pc, collectSymbol, ignoreError, &symbol);
  if (isMangled(symbol) || frame.function.empty()) frame.function = symbol;
}

}  // namespace

std::vector<Frame> captureFrames() {
  std::vector<Frame> frames;
  backtrace_state* state = sharedState();
  if (state == nullptr) return frames;
  frames.reserve(32);
  backtrace_full(state, 0, collectFrame, ignoreError, &frames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Frame& frame = frames[i];
    bool compiledInto = i + 1 == frames.size() || frames[i + 1].pc != frame.pc;
    if (compiledInto && !isMangled(frame.function) && frame.function != "main") {
      nameFromSymbolTable(state, frame);
    }
    frame.function = readableName(frame.function);
  }
  return frames;
}

}  // namespace quellmor::logdetail
