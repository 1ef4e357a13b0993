// One benchmark per measure of a sample, the fixed 100 ms processor window
// left out. Run by hand: build/default/bench/metrics_bench

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/metrics_linux.hpp"

namespace quellmor::metrics {
namespace {

// One iteration is one reading. A load figure takes two of them, as processorLoad shows, so this
// is the cost of half the input.
void processorTimesReading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readProcessorTimes());
}
BENCHMARK(processorTimesReading);

void processorLoadFormula(benchmark::State& state) {
  // The second reading is ahead of the first by 1, 0.5 and 0.1, so the two differ in each field.
  ProcessorTimes first{1000, 600, 20};
  ProcessorTimes second{1001, 600.5, 20.1};
  for (auto _ : state) {
    // Makes the compiler treat first as changed on each pass. Without it, processorLoad could be
    // worked out once from constants and the loop would time nothing.
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(processorLoad(first, second));
  }
}
BENCHMARK(processorLoadFormula);

void memoryLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(measureMemoryLoad());
}
BENCHMARK(memoryLoad);

void connections(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(measureConnections());
}
BENCHMARK(connections);

// Both families are counted in one iteration, so the reported time is the sum of two calls.
// connectionsByProcNet has the same shape, which keeps the two results comparable.
void connectionsBySockDiag(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(linux_proc::countByNetlink(AddressFamily::IPv4));
    benchmark::DoNotOptimize(linux_proc::countByNetlink(AddressFamily::IPv6));
  }
}
BENCHMARK(connectionsBySockDiag);

void connectionsByProcNet(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(linux_proc::countByProcNet(AddressFamily::IPv4));
    benchmark::DoNotOptimize(linux_proc::countByProcNet(AddressFamily::IPv6));
  }
}
BENCHMARK(connectionsByProcNet);

void traffic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(measureTraffic());
}
BENCHMARK(traffic);

// Connects to a loopback listener that never accepts; the kernel completes
// the handshake from the backlog, so the backlog is drained as it fills.
void latencyToLoopback(benchmark::State& state) {
  // SOCK_NONBLOCK is what ends the drain loop below: accept4 fails once the queue is empty, where
  // a blocking listener would hang there.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // sin_port is still zero here, so the kernel picks a free port. getsockname then writes that
  // port back into address, and the URL is built from it.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    state.SkipWithError("no loopback listener");
    ::close(listener);
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  for (auto _ : state) {
    if (measureLatency(url) < 0) state.SkipWithError("connect failed");
    // Accepting and closing the queued connections is the benchmark's own upkeep, so the clock
    // stands still for it.
    state.PauseTiming();
    for (int accepted; (accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ::close(accepted);
    }
    state.ResumeTiming();
  }
  ::close(listener);
}
BENCHMARK(latencyToLoopback);

}  // namespace
}  // namespace quellmor::metrics

BENCHMARK_MAIN();
