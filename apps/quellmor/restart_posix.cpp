#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/platform.hpp"
#include "quellmor/restart_os.hpp"

extern char** environ;

namespace quellmor {

const char* const kServiceScript = "/etc/init.d/S99vendaro";

namespace {

// The new process must start as a fresh agent would: the heartbeat thread that
// spawns it blocks the stop signals and the agent ignores SIGPIPE, and neither
// may be inherited through exec.
class SpawnAttributes {
public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

// The fallback where the C library cannot close a range of descriptors in the
// child: every open descriptor from `first` on is marked close-on-exec in the
// parent just before the spawn. A spawn action per descriptor would not do,
// since some C libraries fail the whole spawn for one that is not open.
[[maybe_unused]] void markCloseOnExecFrom(int first) {
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor is marked too, which is harmless.
    while (const dirent* entry = ::readdir(listing)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd >= first) mark(static_cast<int>(fd));
    }
    ::closedir(listing);
    return;
  }
  // Without /proc every possible descriptor is tried, up to a bound that keeps
  // this cheap under a huge descriptor limit.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  const int last = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
  for (int fd = first; fd < last; ++fd) mark(fd);
}

class FileActions {
public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

  // Only the three standard streams reach the new process. Our own
  // descriptors are close-on-exec already; this is the one place that also
  // covers those a library opened without the flag (libcurl's socketpair).
  void closeAllButStandardStreams() {
#if QUELLMOR_HAVE_SPAWN_CLOSEFROM
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#else
    markCloseOnExecFrom(3);
#endif
  }

  void nullStandardStreams() {
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }

private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> argumentVector(const std::vector<std::string>& arguments) {
  std::vector<char*> vector;
  vector.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments)
    vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);
  return vector;
}

// The agent's environment without the entries named in `withheld`; the
// strings stay environ's own, which nothing changes while the copy starts.
std::vector<char*> environmentWithout(const std::vector<std::string>& withheld) {
  std::vector<char*> vector;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool kept = true;
    for (const std::string& variable : withheld) kept = kept && name != variable;
    if (kept) vector.push_back(*entry);
  }
  vector.push_back(nullptr);
  return vector;
}

}  // namespace

void startServiceScript() {
  const std::string command =
      std::string("nohup ") + kServiceScript + " restart > /dev/null 2>&1 &";
  const std::vector<std::string> arguments{"sh", "-c", command};
  std::vector<char*> argv = argumentVector(arguments);
  FileActions actions;
  actions.nullStandardStreams();
  actions.closeAllButStandardStreams();
  SpawnAttributes attributes;
  pid_t pid = 0;
  posix_spawnp(&pid, "sh", actions.get(), attributes.get(), argv.data(), environ);
}

Result<std::int64_t> startProcess(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& withheld) {
  std::vector<char*> argv = argumentVector(arguments);
  std::vector<char*> environment = environmentWithout(withheld);
  FileActions actions;
  actions.closeAllButStandardStreams();
  SpawnAttributes attributes;
  pid_t pid = 0;
  // glibc's posix_spawn reports a failed exec as its result, so a deleted or
  // non-executable file is a failure here, not a child that dies at once.
  const int error = posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                                environment.data());
  if (error != 0) {
    return failure(callFailed("fork/exec " + program, error));
  }
  return static_cast<std::int64_t>(pid);
}

}  // namespace quellmor
