// Counts the established proxy connections through the sock_diag path and
// through the /proc path, IPv4 and IPv6 each, `rounds` times; prints one JSON
// line per round with the counts and the time each path took.
//   metrics_count_paths [rounds]

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "quellmor/metrics_linux.hpp"

namespace {

using quellmor::metrics::AddressFamily;
using Clock = std::chrono::steady_clock;

double threadCpuMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Wall time suffers from whatever else the machine does; processor time of
// this thread (user and kernel) is what the count itself costs.
template <class Count>
long long countBoth(Count count, double& micros, double& cpuMicros) {
  const auto start = Clock::now();
  const double cpuStart = threadCpuMicros();
  const auto v4 = count(AddressFamily::IPv4);
  const auto v6 = count(AddressFamily::IPv6);
  cpuMicros = threadCpuMicros() - cpuStart;
  micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!v4.ok() || !v6.ok()) return -1;
  return *v4 + *v6;
}

}  // namespace

int main(int argc, char** argv) {
  using quellmor::metrics::linux_proc::countByNetlink;
  using quellmor::metrics::linux_proc::countByProcNet;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int round = 0; round < rounds; ++round) {
    double netlinkMicros, netlinkCpu, procMicros, procCpu;
    const long long netlink = countBoth(countByNetlink, netlinkMicros, netlinkCpu);
    const long long proc = countBoth(countByProcNet, procMicros, procCpu);
    std::printf(
        "{\"netlink\":%lld,\"netlink_us\":%.1f,\"netlink_cpu_us\":%.1f,"
        "\"proc\":%lld,\"proc_us\":%.1f,\"proc_cpu_us\":%.1f}\n",
        netlink, netlinkMicros, netlinkCpu, proc, procMicros, procCpu);
  }
  return 0;
}
