#pragma once

// A process host that records what it was asked to do instead of doing it.

#include <string>
#include <string_view>
#include <vector>

#include "quellmor/process.hpp"

namespace quellmor::testing {

class RecordingHost : public ProcessHost {
public:
  explicit RecordingHost(std::vector<std::string> arguments = {})
      : arguments_(std::move(arguments)) {}

  const std::vector<std::string>& arguments() const override { return arguments_; }
  void print(std::string_view text) override { printed += text; }
  Status startCopy(const std::string& program, const std::vector<std::string>& arguments) override {
    startedProgram = program;
    startedArguments = arguments;
    return success();
  }
  void end(int status) override { exitStatus = status; }

  std::string printed;
  std::string startedProgram;
  std::vector<std::string> startedArguments;
  int exitStatus = -1;  // -1: never ended

private:
  std::vector<std::string> arguments_;
};

}  // namespace quellmor::testing
