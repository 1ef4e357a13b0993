// The stack from the unwinder of GCC's runtime alone, for toolchains without
// libbacktrace: every frame's address, but no names, files or lines. The
// symbol lookups C libraries offer (dladdr) are left alone: some of them
// answer with the nearest exported symbol, and a wrong name is worse than none.

#include <unwind.h>

#include "quellmor/log_trace.hpp"

namespace quellmor::logdetail {

namespace {

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* data) {
  auto& frames = *static_cast<std::vector<Frame>*>(data);
  int beforeInstruction = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &beforeInstruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // Like libbacktrace, name the call instruction rather than the return
  // address, which may already belong to the next line or function.
  if (beforeInstruction == 0) --pc;
  frames.push_back({pc, {}, {}, 0});
  return _URC_NO_REASON;
}

}  // namespace

std::vector<Frame> captureFrames() {
  std::vector<Frame> frames;
  frames.reserve(32);
  _Unwind_Backtrace(collectFrame, &frames);
  return frames;
}

}  // namespace quellmor::logdetail
