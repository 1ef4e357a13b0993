// Counts the established proxy connections through the sock_diag path and
// through the /proc path, IPv4 and IPv6 each, `rounds` times; prints one JSON
// line per round with the counts and the time each path took.
//   metrics_count_paths [rounds]

#include <sys/resource.h>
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

double threadUserMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) * 1e6 +
         static_cast<double>(usage.ru_utime.tv_usec);
}

// Wall time suffers from whatever else the machine does; processor time of
// this thread (user and kernel) is what the count itself costs, and its user
// part is what our own parsing costs.
struct Timing {
  double wall = 0;
  double cpu = 0;
  double user = 0;
};

template <class Count>
long long countBoth(Count count, Timing& timing) {
  const auto start = Clock::now();
  const double cpuStart = threadCpuMicros();
  const double userStart = threadUserMicros();
  const auto v4 = count(AddressFamily::IPv4);
  const auto v6 = count(AddressFamily::IPv6);
  timing.user = threadUserMicros() - userStart;
  timing.cpu = threadCpuMicros() - cpuStart;
  timing.wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!v4.ok() || !v6.ok()) return -1;
  return *v4 + *v6;
}

void print(const char* name, long long count, const Timing& timing) {
  std::printf("\"%s\":%lld,\"%s_us\":%.1f,\"%s_cpu_us\":%.1f,\"%s_user_us\":%.1f", name, count,
              name, timing.wall, name, timing.cpu, name, timing.user);
}

}  // namespace

int main(int argc, char** argv) {
  using quellmor::metrics::linux_proc::countByProcNet;
  using quellmor::metrics::netlink::countByNetlink;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  for (int round = 0; round < rounds; ++round) {
    Timing netlinkTiming, procTiming;
    const long long netlink = countBoth(countByNetlink, netlinkTiming);
    const long long proc = countBoth(countByProcNet, procTiming);
    std::printf("{");
    print("netlink", netlink, netlinkTiming);
    std::printf(",");
    print("proc", proc, procTiming);
    std::printf("}\n");
  }
  return 0;
}
