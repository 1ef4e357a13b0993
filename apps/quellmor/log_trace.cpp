#include "quellmor/log_trace.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "quellmor/log_format.hpp"

namespace quellmor::logdetail {

namespace {

bool isIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// When "operator" starts at position i as a keyword, the length of the keyword
// and its symbol ("operator()", "operator<<", "operator new[]"), else 0. The
// symbol must not count as brackets of a template or a parameter list.
std::size_t operatorNameLength(std::string_view name, std::size_t i) {
  constexpr std::string_view kKeyword = "operator";
  if (name.substr(i, kKeyword.size()) != kKeyword) return 0;
  if (i > 0 && isIdentifierChar(name[i - 1])) return 0;
  std::size_t end = i + kKeyword.size();
  if (end < name.size() && isIdentifierChar(name[end])) return 0;
  std::string_view rest = name.substr(end);
  if (rest.starts_with("()") || rest.starts_with("[]")) return end + 2 - i;
  constexpr std::string_view kSymbolChars = "<>=!+-*/%^&|~,";
  while (end < name.size() && kSymbolChars.find(name[end]) != std::string_view::npos) ++end;
  // "operator new[]" and "operator delete[]" keep their brackets.
  for (std::string_view word : {" new[]", " delete[]"}) {
    if (rest.starts_with(word)) return end + word.size() - i;
  }
  return end - i;
}

// Index just past the parenthesis that closes the one at open.
std::size_t closingParenthesis(std::string_view name, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < name.size(); ++i) {
    if (name[i] == '(') ++depth;
    if (name[i] == ')' && --depth == 0) return i + 1;
  }
  return name.size();
}

std::size_t qualifiersLength(std::string_view rest) {
  std::size_t skipped = 0;
  for (bool more = true; more;) {
    more = false;
    for (std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
      std::string_view tail = rest.substr(skipped);
      if (tail.starts_with(qualifier) &&
          (tail.size() == qualifier.size() || !isIdentifierChar(tail[qualifier.size()]))) {
        skipped += qualifier.size();
        more = true;
        break;
      }
    }
  }
  return skipped;
}

// Drops every parameter list at the top level, the function's own and those of
// enclosing functions of a lambda or local class, with their qualifiers.
// "(anonymous namespace)" is no parameter list: nothing names it.
std::string withoutParameterLists(std::string_view name) {
  std::string out;
  int depth = 0;
  bool afterOperator = false;
  for (std::size_t i = 0; i < name.size();) {
    if (std::size_t length = operatorNameLength(name, i); length > 0) {
      out += name.substr(i, length);
      i += length;
      afterOperator = true;
      continue;
    }
    char c = name[i];
    if (c == '(') {
      std::size_t end = closingParenthesis(name, i);
      bool namesFunction =
          depth == 0 && !out.empty() &&
          (afterOperator || isIdentifierChar(out.back()) || out.back() == '>' || out.back() == ']');
      afterOperator = false;
      if (namesFunction) {
        i = end + qualifiersLength(name.substr(end));
      } else {
        out += name.substr(i, end - i);
        i = end;
      }
      continue;
    }
    if (c == '<' || c == '[' || c == '{') ++depth;
    if ((c == '>' || c == ']' || c == '}') && depth > 0) --depth;
    out += c;
    ++i;
    afterOperator = false;
  }
  return out;
}

void eraseTags(std::string& name, std::string_view opening) {
  for (std::size_t at = name.find(opening); at != std::string::npos; at = name.find(opening, at)) {
    std::size_t close = name.find(']', at);
    name.erase(at, close == std::string::npos ? std::string::npos : close + 1 - at);
  }
}

// A template function's name comes after its return type, separated by the
// last space outside any brackets.
std::string withoutReturnType(const std::string& name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (operatorNameLength(name, i) > 0 && depth == 0) break;
    char c = name[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return name.substr(start);
}

bool startsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool isLogFrame(const Frame& frame) {
  return startsWithAny(frame.function, {"quellmor::Log::", "quellmor::logdetail::"});
}

// Frames of the C library and of std::thread that start a thread and call its
// task; none of them is the agent's code. The invoker's templates are inlined
// from the standard library's headers and often named without their scope.
// A frame without a name inside the executable is kept: in a stripped binary
// that is every frame of the agent's own code.
bool isThreadRuntimeFrame(const Frame& frame, const ExecutableImage& image) {
  static constexpr std::array<std::string_view, 4> kEntryPoints = {
      "start_thread", "clone", "clone3", "execute_native_thread_routine"};
  const std::string& name = frame.function;
  if (name.empty()) return !image.contains(frame.pc);
  return startsWithAny(name, {"std::", "__"}) ||
         frame.file.find("/include/c++/") != std::string::npos ||
         std::find(kEntryPoints.begin(), kEntryPoints.end(), name) != kEntryPoints.end();
}

// In a library, or no code at all; unknown when the image is.
bool isOutsideImage(const Frame& frame, const ExecutableImage& image) {
  return image.known() && !image.contains(frame.pc);
}

// The return site's frame: libbacktrace-style unwinders report the address
// just before the return address; a Thumb return address has its low bit set.
bool isAtCallerPc(const Frame& frame, std::uintptr_t callerPc) {
  return frame.pc <= callerPc && callerPc - frame.pc <= 2;
}

}  // namespace

std::string readableFunctionName(std::string_view demangled) {
  std::string name = withoutParameterLists(demangled);
  eraseTags(name, " [clone ");
  eraseTags(name, "[abi:");
  return withoutReturnType(name);
}

std::span<const Frame> framesToShow(std::span<const Frame> frames, std::uintptr_t callerPc,
                                    const ExecutableImage& image) {
  auto first = std::find_if(frames.begin(), frames.end(),
                            [&](const Frame& frame) { return isAtCallerPc(frame, callerPc); });
  if (first == frames.end()) first = std::find_if_not(frames.begin(), frames.end(), isLogFrame);
  // Between a task's start and its log statements every frame is the
  // agent's own, so the first frame outside the executable is the code that
  // started the task: the C library's start of main or of a thread, or the
  // Windows service dispatcher. In a stripped binary, where main has no name,
  // that is where the agent's frames end.
  auto end = first == frames.end() ? first : first + 1;
  end = std::find_if(end, frames.end(),
                     [&](const Frame& frame) { return isOutsideImage(frame, image); });
  auto main = std::find_if(first, end, [](const Frame& frame) { return frame.function == "main"; });
  auto last = main != end ? main + 1 : end;
  // The function holding the log statement is shown even when it is all there
  // is, as in a binary without debug information whose task was inlined.
  if (main == end && first != end) {
    while (last != first + 1 && isThreadRuntimeFrame(*(last - 1), image)) --last;
  }
  return {first, last};
}

void appendFrames(std::string& out, std::span<const Frame> frames, const ExecutableImage& image) {
  bool firstFrame = true;
  for (const Frame& frame : frames) {
    if (!firstFrame) out += '\n';
    firstFrame = false;
    if (frame.function.empty()) {
      // Without a name the address is all that identifies the function. The
      // address at run time is the file's moved by a random bias (ASLR) that
      // no tool can know afterwards; the file's address is the one its
      // debug information answers for.
      const std::uintptr_t pc = image.contains(frame.pc) ? frame.pc - image.loadBias : frame.pc;
      std::array<char, 2 + 2 * sizeof(std::uintptr_t)> address{'0', 'x'};
      auto [end, ec] = std::to_chars(address.data() + 2, address.data() + address.size(), pc, 16);
      (void)ec;
      out.append(address.data(), end);
    } else {
      out += frame.function;
    }
    out += "\n\t";
    out += frame.file.empty() ? "?" : frame.file;
    out += ':';
    appendInteger(out, frame.line);
  }
}

std::string stackTrace(const void* returnAddress, const char* file, int line) {
  std::vector<Frame> frames = captureFrames();
  auto callerPc = reinterpret_cast<std::uintptr_t>(returnAddress);
  const ExecutableImage image = executableImage();
  std::span<const Frame> shown = framesToShow(frames, callerPc, image);
  std::string trace;
  if (shown.empty()) return trace;
  // The compiler's own record of the log statement's line is exact even where
  // the line table attributes the call to a neighbouring line.
  Frame innermost = shown.front();
  if (innermost.file.empty()) innermost.file = file;
  innermost.line = line;
  appendFrames(trace, std::span<const Frame>(&innermost, 1), image);
  if (shown.size() > 1) {
    trace += '\n';
    appendFrames(trace, shown.subspan(1), image);
  }
  return trace;
}

}  // namespace quellmor::logdetail
