#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"
#include "quellmor/control.hpp"

namespace quellmor {
namespace {

struct CommandCase {
  std::string type;
  std::string data;
  std::vector<std::string> expected;
};

class ProcessCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ProcessCommand, LogsReceiptThenTheTypesAction) {
  testing::CapturedLog captured;
  processCommand(GetParam().type, GetParam().data, captured.log());
  EXPECT_EQ(captured.entries(), GetParam().expected);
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
