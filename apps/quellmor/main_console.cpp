#include "quellmor/main_console.hpp"

#include <cstdio>
#include <cstdlib>

#include "quellmor/restart.hpp"

namespace quellmor {

// The copy is taken before the configuration step overwrites the secrets in
// argv: a restart hands them on to the new copy.
ConsoleHost::ConsoleHost(int argc, char** argv) : arguments_(argv, argv + argc) {}

const std::vector<std::string>& ConsoleHost::arguments() const {
  return arguments_;
}

void ConsoleHost::print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status ConsoleHost::startCopy(const std::string& program,
                              const std::vector<std::string>& arguments) {
  return startProcess(program, arguments);
}

void ConsoleHost::end(int status) {
  std::_Exit(status);
}

int runOnConsole(int argc, char** argv, AgentEntry agent) {
  ConsoleHost host(argc, argv);
  agent(argc, argv, host);
  return 0;
}

}  // namespace quellmor
