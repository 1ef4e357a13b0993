#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quellmor/main_os.hpp"
#include "quellmor/process.hpp"

namespace quellmor {

// The host of a process started as a program of its own (from a shell, an
// init script or a supervisor): messages go to standard error, a restart
// starts the copy directly, and the process ends by exiting. A supervisor
// that asked to be told (systemd's NOTIFY_SOCKET) hears when the agent is
// ready, makes progress and stops, and which process a restart handed over to.
class ConsoleHost : public ProcessHost {
public:
  ConsoleHost(int argc, char** argv);

  const std::vector<std::string>& arguments() const override;
  void print(std::string_view text) override;
  Status startCopy(const std::string& program, const std::vector<std::string>& arguments) override;
  void end(int status) override;
  void reportReady(std::chrono::nanoseconds heartbeatInterval,
                   std::chrono::nanoseconds requestTimeout) override;
  void reportProgress() override;
  void reportStopping() override;

private:
  std::vector<std::string> arguments_;
};

// Runs `agent` as a program of its own, with a console host; returns the exit
// status only if the agent returns.
int runOnConsole(int argc, char** argv, AgentEntry agent);

}  // namespace quellmor
