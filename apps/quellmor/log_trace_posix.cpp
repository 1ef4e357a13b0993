// A trace shows the agent's own functions only: it starts at the log statement
// and ends at main or at the function a thread was started with, and the
// library frames below those are cut off. Yet libbacktrace, on its first
// trace, reads the symbol tables of every loaded library and, where debug
// packages are installed, their whole debug information: several MiB that
// stay for good (over 20 MiB with glibc's), for names no trace shows. It
// learns the loaded modules from dl_iterate_phdr, so the link routes its
// calls to this filter, which lists the executable alone. Only calls from
// objects linked into the agent are routed: the C library and the shared
// unwinder keep the real function.

#include <link.h>

#include <cstddef>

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

extern "C" int __wrap_dl_iterate_phdr(int (*callback)(dl_phdr_info*, std::size_t, void*),
                                      void* data) {
  Forward forward{callback, data};
  return __real_dl_iterate_phdr(executableOnly, &forward);
}
