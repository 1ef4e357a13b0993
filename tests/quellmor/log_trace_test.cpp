/*
 * Checks how a captured call stack becomes the text of a trace in the log. Three steps are tested
 * separately on hand-written data: readableFunctionName cuts a demangled name down to its
 * qualified name, framesToShow picks the part of the stack to print, and appendFrames writes
 * frames as text. Stacks are listed innermost frame first, and the caller's frame carries an
 * address one less than the return address passed as callerPc. An ExecutableImage, whose end is
 * exclusive, tells the executable's own addresses from those of the libraries, which matters most
 * where frames have no names.
 */
#include "quellmor/log_trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace quellmor::logdetail {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct NameCase {
  const char* demangled;
  const char* readable;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of NameCase. Without it a failing case would be reported as the raw bytes of two pointers.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.demangled;
}

class ReadableNameTest : public testing::TestWithParam<NameCase> {};

// The comparison is of whole strings, so the return type, parameters, trailing qualifiers, ABI tag
// and clone suffixes must all go, and nothing of the qualified name may go with them.
TEST_P(ReadableNameTest, KeepsOnlyTheQualifiedName) {
  EXPECT_EQ(readableFunctionName(GetParam().demangled), GetParam().readable);
}

// Many cases hold a character that looks like a boundary but belongs to the name. The parentheses
// of "(anonymous namespace)" and of "operator()" open no parameter list, the space in "operator
// bool" does not end a return type, and the first "<" in "operator< <quellmor::X>" is the operator
// while the second opens template arguments. In runHeartbeatLoop's lambda the parameter list in
// the middle is dropped too, although more of the name follows it.
INSTANTIATE_TEST_SUITE_P(
    Names, ReadableNameTest,
    testing::Values(
        NameCase{"main", "main"},
        NameCase{"quellmor::registerNode(quellmor::Config const&, quellmor::Log&)",
                 "quellmor::registerNode"},
        NameCase{"(anonymous namespace)::foo(int)", "(anonymous namespace)::foo"},
        NameCase{"quellmor::(anonymous namespace)::Local::Local(int)",
                 "quellmor::(anonymous namespace)::Local::Local"},
        NameCase{"void quellmor::collect<int>(std::vector<int, std::allocator<int> > const&)",
                 "quellmor::collect<int>"},
        NameCase{"quellmor::Outer<int>::Inner::run(int) volatile &&",
                 "quellmor::Outer<int>::Inner::run"},
        NameCase{"quellmor::runHeartbeatLoop(quellmor::Cancellation&, quellmor::Config const&, "
                 "quellmor::Log&)::{lambda()#1}::operator()() const",
                 "quellmor::runHeartbeatLoop::{lambda()#1}::operator()"},
        NameCase{"bool std::less<void>::operator()<int&, int&>(int&, int&) const",
                 "std::less<void>::operator()<int&, int&>"},
        NameCase{"quellmor::Version::operator<(quellmor::Version const&) const",
                 "quellmor::Version::operator<"},
        NameCase{"bool quellmor::operator< <quellmor::X>(quellmor::X const&, quellmor::X const&)",
                 "quellmor::operator< <quellmor::X>"},
        NameCase{"quellmor::Stream::operator<<(int)", "quellmor::Stream::operator<<"},
        NameCase{"quellmor::Buffer::operator[](unsigned long)", "quellmor::Buffer::operator[]"},
        NameCase{"quellmor::Handle::operator bool() const", "quellmor::Handle::operator bool"},
        NameCase{"operator delete[](void*)", "operator delete[]"},
        NameCase{"quellmor::apply(void (*)(int), int)", "quellmor::apply"},
        NameCase{"quellmor::sendHeartbeat[abi:cxx11](quellmor::Log&)", "quellmor::sendHeartbeat"},
        NameCase{"quellmor::collectMetrics() [clone .cold]", "quellmor::collectMetrics"},
        NameCase{"quellmor::parse(std::basic_string_view<char, std::char_traits<char> >) "
                 "[clone .constprop.0] [clone .isra.0]",
                 "quellmor::parse"},
        NameCase{"std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > "
                 ">::_M_run()",
                 "std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > "
                 ">::_M_run"}));

// An unwinder's view: addresses, names as they come out of the capture, files.
struct RawFrame {
  std::uintptr_t pc;
  const char* function;
  // The default stands for a frame with debug information. Runtime frames in the cases below pass
  // "" instead, as a library without debug information would give.
  const char* file = "/src/quellmor/agent.cpp";
};

// The line number is fixed at 1 because the tests that use these frames compare function names
// alone.
std::vector<Frame> framesOf(std::vector<RawFrame> raw) {
  std::vector<Frame> frames;
  for (const RawFrame& r : raw) frames.push_back({r.pc, r.function, r.file, 1});
  return frames;
}

// The agent's code lies below 0x500 in the named cases; the C library and
// the unwinder's end marker above it.
constexpr ExecutableImage kNamedImage{.begin = 0x100, .end = 0x500, .loadBias = 0};

// Passes callerPc on as a return address, so a test that gives 0x300 expects the trace to start at
// the frame with address 0x2ff. Reducing the result to names keeps the order, which ElementsAre
// then checks along with the count.
std::vector<std::string> namesShown(const std::vector<Frame>& frames, std::uintptr_t callerPc) {
  std::vector<std::string> names;
  for (const Frame& frame : framesToShow(frames, callerPc, kNamedImage)) {
    names.push_back(frame.function);
  }
  return names;
}

// The log's own frames and the capture machinery sit above the caller.
const std::vector<RawFrame> kLogFrames = {{0x100, "backtrace_full"},
                                          {0x110, "quellmor::logdetail::captureFrames"},
                                          {0x120, "quellmor::Log::State::emit"},
                                          {0x130, "quellmor::Log::warn"}};

// Puts the log's frames in front, as the innermost ones. Their addresses, 0x100 to 0x130, lie
// inside kNamedImage, so the image bounds cannot remove them: framesToShow has to find the caller.
std::vector<Frame> belowLog(std::vector<RawFrame> raw) {
  raw.insert(raw.begin(), kLogFrames.begin(), kLogFrames.end());
  return framesOf(raw);
}

// Both ends are cut here. The four log frames before 0x2ff go, and so do 0x5ff and 0x6ff, which
// lie beyond the image's end of 0x500; main at 0x4ff is still inside and closes the trace.
TEST(FramesToShowTest, MainThreadRunsFromTheCallerToMain) {
  auto frames = belowLog({{0x2ff, "quellmor::sendHeartbeat"},
                          {0x3ff, "quellmor::runOnce"},
                          {0x4ff, "main"},
                          {0x5ff, "__libc_start_call_main", ""},
                          {0x6ff, "_start", ""}});
  EXPECT_THAT(namesShown(frames, 0x300),
              ElementsAre("quellmor::sendHeartbeat", "quellmor::runOnce", "main"));
}

// An inlined call has no return address of its own, so reject and sendHeartbeat share 0x2ff. The
// trace has to start at the first frame with that address; starting at the last one would lose
// reject, where the message was really logged.
TEST(FramesToShowTest, InlinedFunctionsAtTheCallerAddressAreAllShown) {
  auto frames = belowLog({{0x2ff, "quellmor::(anonymous namespace)::reject"},
                          {0x2ff, "quellmor::sendHeartbeat"},
                          {0x4ff, "main"}});
  EXPECT_THAT(namesShown(frames, 0x300), ElementsAre("quellmor::(anonymous namespace)::reject",
                                                     "quellmor::sendHeartbeat", "main"));
}

// The three frames at 0x4ff lie inside the image, since the standard library's thread templates
// are instantiated in the executable. Addresses alone would keep them, so they have to be
// recognised by name or file. Two of them have bare names and only their header paths point to the
// library, while the third has a full std::thread name and the default agent file.
TEST(FramesToShowTest, ThreadEndsAtItsTaskWithoutTheRuntime) {
  auto frames =
      belowLog({{0x2ff, "quellmor::processCommand"},
                {0x3ff, "quellmor::runHeartbeatLoop::{lambda()#1}::operator()"},
                {0x4ff, "__invoke_impl<void, quellmor::startTask()::<lambda()> >",
                 "/usr/include/c++/12/bits/invoke.h"},
                {0x4ff, "_M_run", "/usr/include/c++/12/bits/std_thread.h"},
                {0x4ff, "std::thread::_State_impl<std::thread::_Invoker<std::tuple<X> > >::_M_run"},
                {0x5ff, "execute_native_thread_routine", ""},
                {0x6ff, "start_thread", ""},
                {0x7ff, "__clone3", ""},
                {0x8ff, "", ""}});
  EXPECT_THAT(namesShown(frames, 0x300),
              ElementsAre("quellmor::processCommand",
                          "quellmor::runHeartbeatLoop::{lambda()#1}::operator()"));
}

// Library code is dropped at the outer end of the stack, not wherever it occurs. The std::function
// frame has agent code on both sides, and without it dispatch would seem to call onAnswer
// directly.
TEST(FramesToShowTest, StandardLibraryFramesInsideTheStackStay) {
  auto frames = belowLog({{0x2ff, "quellmor::onAnswer"},
                          {0x3ff, "std::function<void ()>::operator()"},
                          {0x4ff, "quellmor::dispatch"},
                          {0x5ff, "start_thread", ""}});
  EXPECT_THAT(namesShown(frames, 0x300),
              ElementsAre("quellmor::onAnswer", "std::function<void ()>::operator()",
                          "quellmor::dispatch"));
}

// Trimming the runtime from the outer end must stop at the caller. Otherwise this stack, in which
// every frame below the log looks like runtime, would give an empty trace.
TEST(FramesToShowTest, TheCallerIsShownEvenWhenItLooksLikeRuntime) {
  auto frames =
      belowLog({{0x2ff, "std::thread::_State_impl<X>::_M_run", ""}, {0x3ff, "start_thread", ""}});
  EXPECT_THAT(namesShown(frames, 0x300), ElementsAre("std::thread::_State_impl<X>::_M_run"));
}

// No frame has the address 0x9998, so the search for the caller fails. The leading frames that
// belong to quellmor::Log are passed over instead, and the trace starts at the first other name,
// "f".
TEST(FramesToShowTest, WithoutTheReturnSiteTheLogFramesAreSkippedByName) {
  std::vector<Frame> frames = framesOf({{0x120, "quellmor::Log::State::emit"},
                                        {0x130, "quellmor::Log::error"},
                                        {0x2ff, "f"},
                                        {0x3ff, "main"}});
  EXPECT_THAT(namesShown(frames, 0x9999), ElementsAre("f", "main"));
}

TEST(FramesToShowTest, NothingCapturedShowsNothing) {
  EXPECT_THAT(namesShown({}, 0x300), IsEmpty());
}

// A stripped agent: no frame has a name, and where the trace ends is told by
// the addresses alone. A position-independent executable loaded at
// 0x56550000, its libraries far above it (addresses that fit 32 bits, for
// the 32-bit targets).
constexpr ExecutableImage kPieImage{.begin = 0x56550000, .end = 0x56590000, .loadBias = 0x56550000};
// A static executable linked at a fixed address: the C library is inside.
constexpr ExecutableImage kStaticImage{.begin = 0x400000, .end = 0x600000, .loadBias = 0};

struct UnnamedCase {
  const char* what;
  ExecutableImage image;
  std::vector<std::uintptr_t> belowCaller;  // the caller's callers, outwards
  // Leaves out the caller itself, which the test body puts in front of every expectation.
  std::vector<std::uintptr_t> shown;
};

void PrintTo(const UnnamedCase& c, std::ostream* os) {
  *os << c.what;
}

class UnnamedFramesTest : public testing::TestWithParam<UnnamedCase> {};

// The trace is cut at the first address outside the image rather than filtered by it. In the "main
// thread" case 0x56550400 is inside the image but comes after 0xf7a00000, so it must not appear.
TEST_P(UnnamedFramesTest, KeepsTheExecutablesFramesAndEndsAtTheFirstOutside) {
  const UnnamedCase& c = GetParam();
  // The capture's and the log's own frames lie in the executable too.
  const std::uintptr_t code = c.image.known() ? c.image.begin : kPieImage.begin;
  // Name and file are both empty, so nothing but the address can decide whether a frame is shown.
  auto unnamed = [](std::uintptr_t pc) { return Frame{pc, "", "", 0}; };
  std::vector<Frame> frames = {unnamed(code + 0x100), unnamed(code + 0x200)};
  // For kPieImage this is 0x56551000, and the caller's frame pushed below gets 0x56550fff. The two
  // frames already in the list are inside the image as well, so they are dropped because they
  // precede the caller, not because of where they lie.
  const std::uintptr_t callerPc = code + 0x1000;
  frames.push_back(unnamed(callerPc - 1));
  for (std::uintptr_t pc : c.belowCaller) frames.push_back(unnamed(pc));
  std::vector<std::uintptr_t> shown;
  for (const Frame& frame : framesToShow(frames, callerPc, c.image)) shown.push_back(frame.pc);
  // The caller is expected in every case, even when the image is unknown and c.shown is empty.
  std::vector<std::uintptr_t> expected = {callerPc - 1};
  expected.insert(expected.end(), c.shown.begin(), c.shown.end());
  EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stripped, UnnamedFramesTest,
    testing::Values(
        // main and its caller's caller, then __libc_start_call_main and
        // __libc_start_main in the C library, then _start back in the image.
        UnnamedCase{"main thread",
                    kPieImage,
                    {0x56552000, 0x56553000, 0xf7a00000, 0xf7a01000, 0x56550400},
                    {0x56552000, 0x56553000}},
        // The task, std::thread's _M_run (instantiated in the agent), then
        // libstdc++'s execute_native_thread_routine, start_thread, clone3.
        UnnamedCase{"thread",
                    kPieImage,
                    {0x56554000, 0x56554100, 0xf7e00000, 0xf7a02000, 0xf7a03000},
                    {0x56554000, 0x56554100}},
        UnnamedCase{"static, where the runtime lies inside",
                    kStaticImage,
                    {0x402000, 0x403000, 0x404000},
                    {0x402000, 0x403000, 0x404000}},
        UnnamedCase{"unwinder's end marker", kPieImage, {0x56552000, 0}, {0x56552000}},
        // Without the image nothing tells the agent's frames from the runtime:
        // the caller alone is certain.
        UnnamedCase{"image unknown", ExecutableImage{}, {0x56552000, 0xf7a00000}, {}}));

TEST(AppendFramesTest, WritesNameThenTabbedLocationWithoutFinalLineFeed) {
  std::vector<Frame> frames = {{0x2ff, "quellmor::sendHeartbeat", "/src/control.cpp", 131},
                               {0xbeef, "", "", 0},
                               {0x4ff, "main", "/src/main.cpp", 98}};
  std::string out;
  appendFrames(out, frames, ExecutableImage{});
  EXPECT_EQ(out,
            "quellmor::sendHeartbeat\n\t/src/control.cpp:131\n"
            "0xbeef\n\t?:0\n"
            "main\n\t/src/main.cpp:98");
}

// addr2line and gdb take the address an instruction has in the executable's
// file; only a frame inside the image can be given one.
TEST(AppendFramesTest, UnnamedFrameInTheImageGivesTheAddressInTheFile) {
  struct Case {
    ExecutableImage image;
    std::uintptr_t pc;
    const char* name;
  };
  // Inside the image the load bias is subtracted: 0x5655a1c3 - 0x56550000 gives 0xa1c3. The last
  // address inside, 0x5658ffff, gives 0x3ffff, while end itself is already outside and is printed
  // unchanged. The static image has a bias of 0, so its addresses stay as they are, and an unknown
  // image leaves nothing to subtract.
  const Case cases[] = {
      {kPieImage, 0x5655a1c3, "0xa1c3"},
      {kPieImage, kPieImage.begin, "0x0"},
      {kPieImage, kPieImage.end - 1, "0x3ffff"},
      {kPieImage, kPieImage.end, "0x56590000"},
      {kPieImage, 0xf7a00123, "0xf7a00123"},
      {kStaticImage, 0x4012ab, "0x4012ab"},
      {ExecutableImage{}, 0x5655a1c3, "0x5655a1c3"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendFrames(out, std::vector<Frame>{{c.pc, "", "", 0}}, c.image);
    EXPECT_EQ(out, std::string(c.name) + "\n\t?:0") << std::hex << c.pc;
  }
  // A frame that has a name is written with it even inside the image, and its address does not
  // appear at all.
  std::string named;
  appendFrames(named, std::vector<Frame>{{0x5655a1c3, "main", "/src/main.cpp", 98}}, kPieImage);
  EXPECT_EQ(named, "main\n\t/src/main.cpp:98");
}

}  // namespace
}  // namespace quellmor::logdetail
