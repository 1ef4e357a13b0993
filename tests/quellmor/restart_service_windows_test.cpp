/*
 * Checks how the agent restarts on Windows when a helper process has to do it for a service. The
 * request travels as command-line arguments: restartHelperArguments builds them, and
 * restartHelperRequest recognises them in the new process or returns nothing. The other tests run
 * the helper against a service that does not exist, and send a whole restart through a recording
 * host.
 */
#include "quellmor/restart_service_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "command_line_windows.hpp"
#include "quellmor/log.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/restart.hpp"
#include "quellmor/restart_windows.hpp"
#include "quellmor/text_windows.hpp"
#include "recording_host.hpp"

namespace quellmor::windows {
namespace {

TEST(RestartHelperArguments, SurviveTheCommandLineAndAreRecognised) {
  // Covers a name with blanks and quotes, a name outside ASCII, and 4294967295, the largest
  // process id that fits in 32 bits.
  for (const RestartHelperRequest& sent : {RestartHelperRequest{"quellmor", 4},
                                           RestartHelperRequest{"quellmor node \"7\"", 4294967295u},
                                           RestartHelperRequest{"节点", 1234}}) {
    const std::vector<std::string> arguments =
        restartHelperArguments("C:\\Program Files\\quellmor\\quellmor.exe", sent);
    // Goes through one joined command line and back, as a real process start would, so a quoting
    // mistake shows up here too.
    const std::vector<std::string> received = splitCommandLine(commandLineFor(arguments));
    const auto request = restartHelperRequest(received);
    ASSERT_TRUE(request) << sent.serviceName;
    EXPECT_EQ(request->serviceName, sent.serviceName);
    EXPECT_EQ(request->processId, sent.processId);
  }
}

// The role must stand directly after the program name, followed by exactly a non-empty service
// name and a process id. The id must be all digits, above zero and within 32 bits: 4294967296 is
// one too many and must not wrap round to 0.
TEST(RestartHelperArguments, NoOtherCommandLineIsTakenForTheHelper) {
  const std::string role(kRestartHelperRole);
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"q.exe"},
           {"q.exe", "-config", "C:\\ProgramData\\quellmor\\quellmor.json"},
           {"q.exe", role},
           {"q.exe", role, "quellmor"},
           {"q.exe", role, "", "12"},
           {"q.exe", role, "quellmor", "0"},
           {"q.exe", role, "quellmor", "-12"},
           {"q.exe", role, "quellmor", "12x"},
           {"q.exe", role, "quellmor", " 12"},
           {"q.exe", role, "quellmor", "4294967296"},
           {"q.exe", role, "quellmor", "12", "extra"},
           {"q.exe", role + "=1", "quellmor", "12"},
           {"q.exe", "quellmor", role, "12"}}) {
    EXPECT_FALSE(restartHelperRequest(arguments)) << arguments.size() << " " << arguments.back();
  }
}

TEST(RestartHelper, GivesUpOnAServiceThatDoesNotExist) {
  const auto start = std::chrono::steady_clock::now();
  const int status =
      runRestartHelper({"quellmor-no-such-service-e1f0", 0x7ffffff0u},
                       {std::chrono::milliseconds(2000), std::chrono::milliseconds(50)});
  // The test asks just for some non-zero status, and for an end well before ten seconds, given the
  // two-second duration passed in.
  EXPECT_NE(status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A restart goes through the process's host: the copy (for a service, the
// helper) is started its way, with the executable's full path and the
// agent's own arguments, and the process ends its way.
TEST(RestartThroughTheHost, StartsTheCopyAndEndsTheProcessTheHostsWay) {
  const std::vector<std::string> arguments{"quellmor.exe", "-config",
                                           "C:\\ProgramData\\quellmor\\quellmor.json"};
  testing::RecordingHost host(arguments);
  Log log;
  restartSelf(host, log);

  const Result<std::string> self = executablePath();
  ASSERT_TRUE(self) << self.error();
  EXPECT_EQ(host.startedProgram, *self);
  // The full path takes the place of the bare "quellmor.exe"; the arguments after it stay as they
  // were.
  EXPECT_EQ(host.startedArguments, (std::vector<std::string>{*self, arguments[1], arguments[2]}));
  EXPECT_EQ(host.exitStatus, 0);
}

}  // namespace
}  // namespace quellmor::windows
