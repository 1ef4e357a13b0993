#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quellmor/main_platform.hpp"
#include "quellmor/process.hpp"

namespace quellmor {

// The host of a process started as a program of its own (from a shell, an
// init script or a supervisor): messages go to standard error, a restart
// starts the copy directly, and the process ends by exiting.
class ConsoleHost : public ProcessHost {
public:
  ConsoleHost(int argc, char** argv);

  const std::vector<std::string>& arguments() const override;
  void print(std::string_view text) override;
  Status startCopy(const std::string& program, const std::vector<std::string>& arguments) override;
  void end(int status) override;

private:
  std::vector<std::string> arguments_;
};

// Runs `agent` as a program of its own, with a console host; returns the exit
// status only if the agent returns.
int runOnConsole(int argc, char** argv, AgentEntry agent);

}  // namespace quellmor
