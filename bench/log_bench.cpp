// Cost of one log entry written to /dev/null: the formatting and the write
// for info lines, plus the stack capture for warn lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "quellmor/log.hpp"
#include "quellmor/log_format.hpp"

namespace {

using namespace quellmor;

class NullOutput {
public:
  NullOutput() : fd_(open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() { close(fd_); }
  int fd() const { return fd_; }

private:
  int fd_;
};

void infoWithFields(benchmark::State& state) {
  NullOutput output;
  Log log(output.fd(), output.fd());
  for (auto _ : state) {
    log.info("heartbeat agent starting",
             {textField("node_id", "node-0042"), textField("control_url", "https://127.0.0.1:8443"),
              durationField("interval", std::chrono::seconds(30))});
  }
}
BENCHMARK(infoWithFields);

__attribute__((noinline)) void warnFromDepth(Log& log, int depth) {
  if (depth > 0) {
    warnFromDepth(log, depth - 1);
    benchmark::ClobberMemory();  // no tail call: every level stays a frame
    return;
  }
  log.warn("heartbeat rejected by server", {int64Field("status", 503)});
  benchmark::ClobberMemory();
}

void warnWithTrace(benchmark::State& state) {
  NullOutput output;
  Log log(output.fd(), output.fd());
  warnFromDepth(log, 0);  // the first trace loads the debug information
  for (auto _ : state) warnFromDepth(log, static_cast<int>(state.range(0)));
}
BENCHMARK(warnWithTrace)->Arg(0)->Arg(10);

void escapeText(benchmark::State& state) {
  const std::string text = "GET /api/node/heartbeat \"quoted\"\n caf\xC3\xA9 \xFF tail";
  std::string out;
  for (auto _ : state) {
    out.clear();
    logdetail::appendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(escapeText);

}  // namespace

BENCHMARK_MAIN();
