// quellmor-sample: takes one metrics sample with the agent's own sampler and
// prints it as the JSON object a heartbeat would carry, on one line.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quellmor/control_messages.hpp"
#include "quellmor/metrics.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quellmor-sample [control-url]\n"
    "Takes one metrics sample and prints it as JSON. The latency is measured to\n"
    "control-url, or else to $CONTROL_URL.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string controlUrl;
  if (argc == 2) {
    controlUrl = argv[1];
  } else if (const char* fromEnvironment = std::getenv("CONTROL_URL")) {
    controlUrl = fromEnvironment;
  }
  const std::string line = quellmor::encodeMetrics(quellmor::collectMetrics(controlUrl)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
