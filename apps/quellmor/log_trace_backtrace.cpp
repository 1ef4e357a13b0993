#include <backtrace.h>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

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
  return 0;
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

// The frames of one address, the functions inlined there first. An address
// libbacktrace cannot resolve at all, as in a static binary stripped of its
// symbol table, is still a frame: its address is what the debug information
// kept apart resolves later.
std::vector<Frame> resolve(backtrace_state* state, std::uintptr_t pc) {
  std::vector<Frame> frames;
  backtrace_pcinfo(state, pc, collectFrame, ignoreError, &frames);
  if (frames.empty()) frames.push_back({pc, "", "", 0});
  if (!isMangled(frames.back().function) && frames.back().function != "main") {
    nameFromSymbolTable(state, frames.back());
  }
  for (Frame& frame : frames) frame.function = readableName(frame.function);
  return frames;
}

int collectPc(void* data, std::uintptr_t pc) {
  static_cast<std::vector<std::uintptr_t>*>(data)->push_back(pc);
  return 0;
}

// Resolved addresses. A warn repeated from one place, as when a control
// center sends thousands of unknown commands, is resolved from here and
// leaves the debug information alone. The agent's code has a few hundred
// call sites at most; the bound only guards against the unforeseen.
class ResolvedFrames {
public:
  // The frames of `pc`; `resolved` tells whether they had to be looked up.
  std::vector<Frame> at(backtrace_state* state, std::uintptr_t pc, bool& resolved) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = byPc_.find(pc); found != byPc_.end()) return found->second;
    }
    resolved = true;
    std::vector<Frame> frames = resolve(state, pc);
    std::lock_guard lock(mutex_);
    if (byPc_.size() < kMaxAddresses) byPc_.emplace(pc, frames);
    return frames;
  }

private:
  static constexpr std::size_t kMaxAddresses = 1024;
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, std::vector<Frame>> byPc_;
};

bool showsMain(const std::vector<Frame>& frames) {
  for (const Frame& frame : frames) {
    if (frame.function == "main") return true;
  }
  return false;
}

}  // namespace

std::vector<Frame> captureFrames() {
  static ResolvedFrames resolvedFrames;
  std::vector<Frame> frames;
  backtrace_state* state = sharedState();
  if (state == nullptr) return frames;
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(32);
  backtrace_simple(state, 0, collectPc, ignoreError, &pcs);
  frames.reserve(pcs.size());
  bool resolved = false;
  for (const std::uintptr_t pc : pcs) {
    std::vector<Frame> at = resolvedFrames.at(state, pc, resolved);
    frames.insert(frames.end(), at.begin(), at.end());
    // The process's entry point is the outermost frame any trace shows.
    if (showsMain(at)) break;
  }
  if (resolved) releaseDebugInformation();
  return frames;
}

}  // namespace quellmor::logdetail
