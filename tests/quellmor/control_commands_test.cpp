#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quellmor/control.hpp"

namespace quellmor {
namespace {

// What the log wrote, reduced to level, message and members per line.
std::vector<std::string> loggedEntries(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '\t' || line.find('\t') == std::string::npos) continue;
    // time stamp, level, call site, message[, members]
    const size_t level = line.find('\t') + 1;
    const size_t site = line.find('\t', level) + 1;
    const size_t message = line.find('\t', site) + 1;
    entries.push_back(line.substr(level, site - level) + line.substr(message));
  }
  return entries;
}

struct CommandCase {
  std::string type;
  std::string data;
  std::vector<std::string> expected;
};

class ProcessCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ProcessCommand, LogsReceiptThenTheTypesAction) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  {
    Log log(fds[1], fds[1]);
    processCommand(GetParam().type, GetParam().data, log);
  }
  EXPECT_EQ(loggedEntries(fds[0]), GetParam().expected);
  close(fds[0]);
  close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(
    CommandTable, ProcessCommand,
    ::testing::Values(CommandCase{"UPDATE_CONFIG",
                                  "",
                                  {"INFO\treceived command\t{\"type\": \"UPDATE_CONFIG\"}",
                                   "INFO\tconfig update command received (not yet implemented)"}},
                      CommandCase{"UPDATE_CONFIG",
                                  R"({"interval": 5})",
                                  {"INFO\treceived command\t{\"type\": \"UPDATE_CONFIG\"}",
                                   "INFO\tconfig update command received (not yet implemented)"}},
                      CommandCase{
                          "UPDATE_PROXY_PASS",
                          "null",
                          {"INFO\treceived command\t{\"type\": \"UPDATE_PROXY_PASS\"}",
                           "INFO\tproxy password update command received (not yet implemented)"}},
                      CommandCase{"restart",
                                  "",
                                  {"INFO\treceived command\t{\"type\": \"restart\"}",
                                   "WARN\tunknown command type\t{\"type\": \"restart\"}"}},
                      CommandCase{"",
                                  "",
                                  {"INFO\treceived command\t{\"type\": \"\"}",
                                   "WARN\tunknown command type\t{\"type\": \"\"}"}},
                      CommandCase{"RESTART ",
                                  "",
                                  {"INFO\treceived command\t{\"type\": \"RESTART \"}",
                                   "WARN\tunknown command type\t{\"type\": \"RESTART \"}"}}));

}  // namespace
}  // namespace quellmor
