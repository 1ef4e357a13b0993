/*
 * Runs processCommand once for each row of a table and compares the log it leaves, and the number
 * of restarts it asks for, with that row. A captured log takes the place of the real one and a
 * counter takes the place of the restart action, so a RESTART row leaves the test process running.
 * Both are created anew in the test body, so rows do not influence one another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "quellmor/control.hpp"

namespace quellmor {
namespace {

// An expected entry is one string: level, message and, where there are fields, the fields as JSON,
// separated by tabs.
struct CommandCase {
  std::string type;
  std::string data;
  std::vector<std::string> expected;
  // Rows that must not restart leave this out and so expect 0.
  int restarts = 0;  // how often the command ran the restart
};

class ProcessCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ProcessCommand, LogsReceiptThenTheTypesAction) {
  testing::CapturedLog captured;
  int restarts = 0;
  // The counter is captured by reference and read right after the call, so the restart action has
  // to run before processCommand returns.
  processCommand(GetParam().type, GetParam().data, captured.log(), [&] { ++restarts; });
  // The whole list is compared: a missing, additional or reordered entry fails the row.
  EXPECT_EQ(captured.entries(), GetParam().expected);
  EXPECT_EQ(restarts, GetParam().restarts);
}

// Types are matched exactly: "restart" and "RESTART " with a trailing space both end as unknown.
// Rows that differ only in their data expect the same log, and the data does not appear in it.
INSTANTIATE_TEST_SUITE_P(
    CommandTable, ProcessCommand,
    ::testing::Values(CommandCase{"RESTART",
                                  "",
                                  {"INFO\treceived command\t{\"type\": \"RESTART\"}",
                                   "WARN\trestart command received, restarting process"},
                                  1},
                      CommandCase{"RESTART",
                                  R"({"delay": 5})",
                                  {"INFO\treceived command\t{\"type\": \"RESTART\"}",
                                   "WARN\trestart command received, restarting process"},
                                  1},
                      CommandCase{"UPDATE_CONFIG",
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
