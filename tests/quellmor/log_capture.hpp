#pragma once

// A log whose lines are captured through a pipe, for tests of the modules
// that log. The pipe does not block: a test that writes more than the pipe
// holds sees the log's write failure instead of hanging.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "quellmor/log.hpp"

namespace quellmor::testing {

class CapturedLog {
public:
  CapturedLog() {
    // Without the pipe nothing is captured, and a test expecting silence
    // would pass for it.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      ADD_FAILURE() << "pipe2 for the captured log failed";
      fds_[0] = fds_[1] = -1;
    }
    log_ = std::make_unique<Log>(fds_[1], fds_[1]);
  }
  ~CapturedLog() {
    log_.reset();
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  Log& log() { return *log_; }

  // What the log wrote since the last call.
  std::string text() {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  // The entries written since the last call, each reduced to its level,
  // message and members (time stamp and call site left out); stack lines
  // and plain messages are passed over.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    const std::string all = text();
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      start = end + 1;
      if (line.empty() || line[0] == '\t' || line.find('\t') == std::string::npos) continue;
      // time stamp, level, call site, message[, members]
      const std::size_t level = line.find('\t') + 1;
      const std::size_t site = line.find('\t', level) + 1;
      const std::size_t message = line.find('\t', site) + 1;
      out.push_back(line.substr(level, site - level) + line.substr(message));
    }
    return out;
  }

private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<Log> log_;
};

}  // namespace quellmor::testing
