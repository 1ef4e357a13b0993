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

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << c.demangled;
}

class ReadableNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ReadableNameTest, KeepsOnlyTheQualifiedName) {
  EXPECT_EQ(readableFunctionName(GetParam().demangled), GetParam().readable);
}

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
  const char* file = "/src/quellmor/agent.cpp";
};

std::vector<Frame> framesOf(std::vector<RawFrame> raw) {
  std::vector<Frame> frames;
  for (const RawFrame& r : raw) frames.push_back({r.pc, r.function, r.file, 1});
  return frames;
}

std::vector<std::string> namesShown(const std::vector<Frame>& frames, std::uintptr_t callerPc) {
  std::vector<std::string> names;
  for (const Frame& frame : framesToShow(frames, callerPc)) names.push_back(frame.function);
  return names;
}

// The log's own frames and the capture machinery sit above the caller.
const std::vector<RawFrame> kLogFrames = {{0x100, "backtrace_full"},
                                          {0x110, "quellmor::logdetail::captureFrames"},
                                          {0x120, "quellmor::Log::State::emit"},
                                          {0x130, "quellmor::Log::warn"}};

std::vector<Frame> belowLog(std::vector<RawFrame> raw) {
  raw.insert(raw.begin(), kLogFrames.begin(), kLogFrames.end());
  return framesOf(raw);
}

TEST(FramesToShowTest, MainThreadRunsFromTheCallerToMain) {
  auto frames = belowLog({{0x2ff, "quellmor::sendHeartbeat"},
                          {0x3ff, "quellmor::runOnce"},
                          {0x4ff, "main"},
                          {0x5ff, "__libc_start_call_main", ""},
                          {0x6ff, "_start", ""}});
  EXPECT_THAT(namesShown(frames, 0x300),
              ElementsAre("quellmor::sendHeartbeat", "quellmor::runOnce", "main"));
}

TEST(FramesToShowTest, InlinedFunctionsAtTheCallerAddressAreAllShown) {
  auto frames = belowLog({{0x2ff, "quellmor::(anonymous namespace)::reject"},
                          {0x2ff, "quellmor::sendHeartbeat"},
                          {0x4ff, "main"}});
  EXPECT_THAT(namesShown(frames, 0x300), ElementsAre("quellmor::(anonymous namespace)::reject",
                                                     "quellmor::sendHeartbeat", "main"));
}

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

TEST(FramesToShowTest, StandardLibraryFramesInsideTheStackStay) {
  auto frames = belowLog({{0x2ff, "quellmor::onAnswer"},
                          {0x3ff, "std::function<void ()>::operator()"},
                          {0x4ff, "quellmor::dispatch"},
                          {0x5ff, "start_thread", ""}});
  EXPECT_THAT(namesShown(frames, 0x300),
              ElementsAre("quellmor::onAnswer", "std::function<void ()>::operator()",
                          "quellmor::dispatch"));
}

TEST(FramesToShowTest, TheCallerIsShownEvenWhenItLooksLikeRuntime) {
  auto frames =
      belowLog({{0x2ff, "std::thread::_State_impl<X>::_M_run", ""}, {0x3ff, "start_thread", ""}});
  EXPECT_THAT(namesShown(frames, 0x300), ElementsAre("std::thread::_State_impl<X>::_M_run"));
}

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

TEST(AppendFramesTest, WritesNameThenTabbedLocationWithoutFinalLineFeed) {
  std::vector<Frame> frames = {{0x2ff, "quellmor::sendHeartbeat", "/src/control.cpp", 131},
                               {0xbeef, "", "", 0},
                               {0x4ff, "main", "/src/main.cpp", 98}};
  std::string out;
  appendFrames(out, frames);
  EXPECT_EQ(out,
            "quellmor::sendHeartbeat\n\t/src/control.cpp:131\n"
            "0xbeef\n\t?:0\n"
            "main\n\t/src/main.cpp:98");
}

}  // namespace
}  // namespace quellmor::logdetail
