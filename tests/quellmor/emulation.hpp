#pragma once

// Whether a test program runs under a user-mode emulator (qemu-user), found
// at run time so that a cross-built test binary tells by itself which of its
// expectations the emulator, not the agent, cannot meet.

#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

namespace quellmor::emulation {

// qemu-user answers /proc/self/exe with the emulated program, but
// /proc/thread-self/exe still names the emulator that runs it. Natively both
// name the same file. Returns the emulator's file name.
inline std::optional<std::string> emulatorName() {
  const auto linkTarget = [](const char* link) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(link, buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
  };
  const std::string program = linkTarget("/proc/self/exe");
  const std::string runner = linkTarget("/proc/thread-self/exe");
  if (program.empty() || runner.empty() || program == runner) return std::nullopt;
  return runner.substr(runner.find_last_of('/') + 1);
}

}  // namespace quellmor::emulation
