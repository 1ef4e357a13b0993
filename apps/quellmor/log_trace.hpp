#pragma once

// The call stack of a warn or error entry: one frame per function, innermost
// first, from the function that holds the log statement outwards.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellmor::logdetail {

struct Frame {
  std::uintptr_t pc = 0;  // the address the frame was resolved from
  std::string function;   // readable qualified name; empty when unknown
  std::string file;       // empty when unknown
  int line = 0;
};

// Where the executable's own code lies in memory, and how far the loader
// moved it from the addresses its file gives (zero for an executable linked
// at a fixed address). An empty range means it could not be found out.
struct ExecutableImage {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;  // one past its last byte
  std::uintptr_t loadBias = 0;

  bool known() const { return begin < end; }
  bool contains(std::uintptr_t pc) const { return pc >= begin && pc < end; }
};

// Turns a demangled name such as "void ns::f<int>(int) const" into "ns::f<int>":
// no return type, no parameter lists, no clone or ABI tags.
std::string readableFunctionName(std::string_view demangled);

// The frames a trace shows, cut from everything the unwinder saw: from the
// first frame at callerPc (the log call's return site) up to "main", or, on a
// thread of its own, up to the task's function (the threading runtime below it
// is left out). Without a frame at callerPc the log's own leading frames are
// skipped by name. A frame outside the executable image ends the trace.
std::span<const Frame> framesToShow(std::span<const Frame> frames, std::uintptr_t callerPc,
                                    const ExecutableImage& image);

// NAME LF TAB PATH:LINE per frame, frames joined by LF, no final LF. A frame
// without a name is named by its address: inside the executable image the
// address in the executable's file, so that the binary's debug information,
// kept apart from a stripped binary, turns it into a name, file and line.
void appendFrames(std::string& out, std::span<const Frame> frames, const ExecutableImage& image);

// The stack of the calling thread, innermost first, the capturing functions
// included.
std::vector<Frame> captureFrames();

// Where the running executable is loaded. One per operating system
// (log_trace_posix.cpp, log_trace_windows.cpp).
ExecutableImage executableImage();

// The file libbacktrace reads the running program's debug information from;
// null where libbacktrace finds the executable by itself. One per operating
// system (log_trace_posix.cpp, log_trace_windows.cpp).
const char* backtraceExecutable();

// Called once new addresses have been resolved: lets go of the pages of debug
// information that libbacktrace keeps mapped, where they can be read again
// cheaply. One per operating system, like backtraceExecutable.
void releaseDebugInformation();

// The whole trace of a log call made at file:line whose call returns to
// returnAddress.
std::string stackTrace(const void* returnAddress, const char* file, int line);

}  // namespace quellmor::logdetail
