#pragma once

// A service manager's end of the notification protocol, for tests: a socket
// of the test's own, and the variables that name it.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quellmor::testing {

// A datagram socket bound to a fresh address: a file under the test's
// temporary folder, or an abstract name.
class Manager {
public:
  explicit Manager(bool abstract) {
    descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string unique =
        "quellmor-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      name_ = "@" + unique;
      std::memcpy(address.sun_path + 1, unique.data(), unique.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + unique.size());
    } else {
      name_ = (std::filesystem::temp_directory_path() / unique).string();
      ::unlink(name_.c_str());
      std::memcpy(address.sun_path, name_.data(), name_.size());
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    }
    bound_ = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Manager() {
    ::close(descriptor_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const std::string& name() const { return name_; }
  bool bound() const { return bound_; }

  // The next datagram, or nothing within `wait`.
  std::optional<std::string> receive(
      std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
    pollfd ready{descriptor_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t got = ::recv(descriptor_, buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

private:
  static inline int counter_ = 0;
  int descriptor_ = -1;
  std::string name_;
  bool bound_ = false;
};

// Sets or clears the manager's variables for one test, and clears them after.
class Environment {
public:
  Environment(const char* socket, const char* watchdogUsec, const char* watchdogPid) {
    set("NOTIFY_SOCKET", socket);
    set("WATCHDOG_USEC", watchdogUsec);
    set("WATCHDOG_PID", watchdogPid);
  }
  ~Environment() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
  }

private:
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

}  // namespace quellmor::testing
