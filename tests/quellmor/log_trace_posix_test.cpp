#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "quellmor/log_trace.hpp"

namespace quellmor::logdetail {
namespace {

std::vector<std::string> listedModules() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name ? info->dlpi_name
                                                                                : "");
        return 0;
      },
      &names);
  return names;
}

// The program's own objects, libbacktrace among them, see the executable
// alone; the libraries this test links are loaded all the same.
TEST(TraceModules, LibbacktraceIsShownTheExecutableAlone) {
  EXPECT_EQ(listedModules(), std::vector<std::string>{""});
}

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string permissions;
  std::string path;
  long rssKiB = 0;
};

std::vector<Mapping> mappings() {
  std::vector<Mapping> found;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:" && !found.empty()) {
      fields >> found.back().rssKiB;
    } else if (first.find('-') != std::string::npos && first.back() != ':') {
      Mapping mapping;
      mapping.begin = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
      mapping.end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
      std::string offset, device, inode;
      fields >> mapping.permissions >> offset >> device >> inode;
      std::getline(fields >> std::ws, mapping.path);
      found.push_back(mapping);
    }
  }
  return found;
}

std::string executablePath() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "";
}

// Read-only mappings of the executable beyond its loaded segments: where
// libbacktrace reads debug information from.
std::vector<Mapping> debugViews() {
  std::uintptr_t imageEnd = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& end = *static_cast<std::uintptr_t*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) {
            end =
                std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
          }
        }
        return 1;
      },
      &imageEnd);
  std::uintptr_t imageBegin = UINTPTR_MAX;
  std::vector<Mapping> all = mappings();
  const std::string executable = executablePath();
  for (const Mapping& mapping : all) {
    if (mapping.path == executable) imageBegin = std::min(imageBegin, mapping.begin);
  }
  std::vector<Mapping> views;
  for (const Mapping& mapping : all) {
    const bool outside = mapping.end <= imageBegin || mapping.begin >= imageEnd;
    if (mapping.path == executable && mapping.permissions == "r--p" && outside) {
      views.push_back(mapping);
    }
  }
  return views;
}

long residentKiB(const std::vector<Mapping>& views) {
  long total = 0;
  for (const Mapping& view : views) total += view.rssKiB;
  return total;
}

bool namesItselfAt(const std::vector<Frame>& frames, const std::string& function) {
  return std::any_of(frames.begin(), frames.end(), [&](const Frame& frame) {
    return frame.function.find(function) != std::string::npos &&
           frame.file.ends_with("log_trace_posix_test.cpp") && frame.line > 0;
  });
}

__attribute__((noipa)) std::vector<Frame> captureFromFirstPlace() {
  std::vector<Frame> frames = captureFrames();
  asm volatile("");  // no tail call: this function stays on the stack, as itself
  return frames;
}

__attribute__((noipa)) std::vector<Frame> captureFromSecondPlace() {
  std::vector<Frame> frames = captureFrames();
  asm volatile("");
  return frames;
}

// Debug information is read from a mapping of the executable; once the new
// addresses of a trace are resolved, its pages are let go, and a trace from
// somewhere new reads them again and still names its functions and lines.
TEST(TraceModules, LetsGoOfDebugPagesAndReadsThemAgain) {
#ifdef QUELLMOR_TRACE_WITHOUT_NAMES
  GTEST_SKIP() << "built without libbacktrace: traces read no debug information";
#endif
  const std::vector<Frame> first = captureFromFirstPlace();
  ASSERT_TRUE(namesItselfAt(first, "captureFromFirstPlace"));
  const std::vector<Mapping> views = debugViews();
  if (const auto emulator = emulation::emulatorName(); emulator && views.empty()) {
    GTEST_SKIP() << "expected under " << *emulator
                 << ": its /proc/self/maps does not show the view of the debug information";
  }
  ASSERT_FALSE(views.empty()) << "no debug information mapped from " << executablePath();
  EXPECT_EQ(residentKiB(views), 0);

  const std::vector<Frame> second = captureFromSecondPlace();
  EXPECT_TRUE(namesItselfAt(second, "captureFromSecondPlace"));
  EXPECT_EQ(residentKiB(debugViews()), 0);
}

// How far the loader moved the executable is found here another way than
// the agent's: where the kernel says the entry point is, against the entry
// point the file's header gives.
TEST(TraceModules, ExecutableImageIsWhereTheProgramIsLoaded) {
  ElfW(Ehdr) header{};
  std::ifstream file("/proc/self/exe", std::ios::binary);
  ASSERT_TRUE(file.read(reinterpret_cast<char*>(&header), sizeof header));
  const ExecutableImage image = executableImage();
  ASSERT_TRUE(image.known());
  EXPECT_EQ(image.loadBias, getauxval(AT_ENTRY) - header.e_entry);
  EXPECT_TRUE(image.contains(getauxval(AT_ENTRY)));
  EXPECT_TRUE(image.contains(reinterpret_cast<std::uintptr_t>(&captureFromFirstPlace)));
  const int onTheStack = 0;
  EXPECT_FALSE(image.contains(reinterpret_cast<std::uintptr_t>(&onTheStack)));
}

}  // namespace
}  // namespace quellmor::logdetail
