// Keeping libbacktrace's reading of debug information small: it reads the
// executable alone, and lets go of the pages it read once it is done.

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include "quellmor/log_trace.hpp"

extern "C" int __real_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*),
                                      void* data);

namespace {

struct Forward {
  int (*callback)(dl_phdr_info*, std::size_t, void*);
  void* data;
};

// The executable is the module listed without a name.
int executableOnly(dl_phdr_info* info, std::size_t size, void* data) {
  const auto& forward = *static_cast<Forward*>(data);
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  return forward.callback(info, size, forward.data);
}

}  // namespace

// A trace shows the agent's own functions only: it starts at the log
// statement and ends at main or at the function a thread was started with,
// and the library frames below those are cut off. Yet libbacktrace, on its
// first trace, reads the symbol tables of every loaded library and, where
// debug packages are installed, their whole debug information: several MiB
// that stay for good (over 20 MiB with glibc's), for names no trace shows. It
// learns the loaded modules from dl_iterate_phdr, so the link routes its
// calls here, and it is shown the executable alone. Only calls from objects
// linked into the agent are routed: the C library and the shared unwinder
// keep the real function.
extern "C" int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*),
                                      void* data) {
  Forward forward{callback, data};
  return __real_dl_iterate_phdr(executableOnly, &forward);
}

namespace quellmor::logdetail {

namespace {

struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};

// Where the executable's segments are loaded; it is the first module listed,
// and its dlpi_addr is how far the loader moved it.
ExecutableImage loadedImage() {
  ExecutableImage image{.begin = UINTPTR_MAX};
  __real_dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& image = *static_cast<ExecutableImage*>(data);
        image.loadBias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          image.begin = std::min<std::uintptr_t>(image.begin, info->dlpi_addr + segment.p_vaddr);
          image.end = std::max<std::uintptr_t>(image.end,
                                               info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        return 1;
      },
      &image);
  if (!image.known()) return {};
  return image;
}

// Read-only mappings of the executable file outside its loaded image: the
// views through which libbacktrace reads debug information. Looked up afresh
// each time, so that nothing but such a view, as mapped right now, is ever
// released.
std::vector<AddressRange> debugViews() {
  std::vector<AddressRange> views;
  char executable[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) return views;
  const std::string_view executablePath(executable, static_cast<std::size_t>(length));
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return views;
  const ExecutableImage image = executableImage();
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &begin, &end, permissions, &pathAt) < 3 ||
        pathAt == 0) {
      continue;
    }
    std::string_view path(line + pathAt);
    if (path.ends_with('\n')) path.remove_suffix(1);
    const bool readOnly = std::string_view(permissions).starts_with("r--");
    const bool outsideImage = end <= image.begin || begin >= image.end;
    if (path == executablePath && readOnly && outsideImage) views.push_back({begin, end});
  }
  std::fclose(maps);
  return views;
}

}  // namespace

// The executable stays where it was loaded for the life of the process.
ExecutableImage executableImage() {
  static const ExecutableImage image = loadedImage();
  return image;
}

// libbacktrace finds the executable through /proc/self/exe.
const char* backtraceExecutable() {
  return nullptr;
}

// The pages touched while resolving stay in the page cache; dropped from the
// agent's mappings they no longer count as its memory, and the next lookup,
// which the resolved-address cache makes rare, maps them again from there.
// They were only ever read, so nothing is lost.
void releaseDebugInformation() {
  for (const AddressRange& view : debugViews()) {
    ::madvise(reinterpret_cast<void*>(view.begin), view.end - view.begin, MADV_DONTNEED);
  }
}

}  // namespace quellmor::logdetail
