/*
 * Turns the kernel's text tables under /proc into processor times, memory load, traffic sums and
 * connection counts. Short files are read by readHead into a string, up to a limit, and then
 * parsed; tables that grow with interfaces or sockets pass through streamLines, which feeds a
 * counting object line by line. Such an object remembers a malformed line and fails in result().
 * It cannot tell a broken read from the end of the table, so the streaming status has to be
 * checked first.
 */
#include "quellmor/metrics_linux.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/platform_posix.hpp"

namespace quellmor::metrics {
namespace linux_proc {
namespace {

constexpr std::size_t kStreamBuffer = 64 * 1024;

// A signal that arrives before any data makes read fail with EINTR, so the call is repeated. Other
// failures return a negative value with errno still set for the caller's message.
ssize_t readRetrying(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Hands every line of a file to `onLine` through one fixed buffer, so that the
// memory used does not grow with the file.
Status streamLines(const char* path, const std::function<void(std::string_view)>& onLine) {
  FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure(callFailed(path, errno));
  std::vector<char> buffer(kStreamBuffer);
  std::size_t filled = 0;
  for (;;) {
    // A full buffer without a newline has to stop here: read would be asked for zero bytes and
    // return 0, which looks like the end of the file.
    if (filled == buffer.size()) return failure(std::string(path) + ": line too long");
    const ssize_t n = readRetrying(file.get(), buffer.data() + filled, buffer.size() - filled);
    if (n < 0) return failure(callFailed(path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    std::size_t start = 0;
    while (const void* found = std::memchr(buffer.data() + start, '\n', filled - start)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
      // The view points into the buffer and is valid only during the call, since the memmove and
      // the next read overwrite these bytes.
      onLine(std::string_view(buffer.data() + start, end - start));
      start = end + 1;
    }
    // Keeps the unfinished line for the next read to complete: with "ab", a newline and "cd" in
    // the buffer, "cd" moves to the front and filled becomes 2.
    std::memmove(buffer.data(), buffer.data() + start, filled - start);
    filled -= start;
  }
  if (filled > 0) onLine(std::string_view(buffer.data(), filled));
  return success();
}

// Reads a small file whole; /proc/stat and /proc/meminfo need only their start.
Result<std::string> readHead(const char* path, std::size_t limit) {
  FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure(callFailed(path, errno));
  std::string text(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = readRetrying(file.get(), text.data() + filled, limit - filled);
    if (n < 0) return failure(callFailed(path, errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

// Splits as streamLines does: blank lines are passed on and a final newline adds no empty line, so
// line numbers counted by a callback agree for both sources.
void forEachLine(std::string_view text, const std::function<void(std::string_view)>& onLine) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    onLine(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string_view skipSpaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// The next space-separated token; empty at the end of the text.
std::string_view nextToken(std::string_view& text) {
  // Skipping first means that an empty token can only come from text with nothing but blanks left,
  // which lets callers loop until they get one.
  text = skipSpaces(text);
  const auto end = text.find_first_of(" \t");
  const auto token = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
  return token;
}

// Accepts a token only as a whole: "12" parses, while "12kB", "-1", an empty token and a number
// too large for 64 bits are refused.
bool parseUnsigned(std::string_view token, std::uint64_t& value, int base = 10) {
  if (token.empty()) return false;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value, base);
  return error == std::errc{} && end == token.data() + token.size();
}

bool isBlank(std::string_view line) {
  return skipSpaces(line).empty();
}

}  // namespace

Result<ProcessorTimes> parseProcStat(std::string_view text, double ticksPerSecond) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (nextToken(line) != "cpu") return failure("/proc/stat: no aggregate cpu line");
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::uint64_t fields[10] = {};
  int count = 0;
  for (auto token = nextToken(line); !token.empty(); token = nextToken(line), ++count) {
    std::uint64_t value;
    if (!parseUnsigned(token, value)) return failure("/proc/stat: malformed cpu line");
    if (count < 10) fields[count] = value;  // columns a later kernel adds may overlap these
  }
  // Idle is the fourth column, so a shorter line is useless; a missing iowait or later column
  // stays 0.
  if (count < 4) return failure("/proc/stat: cpu line too short");
  // guest and guest_nice are already inside user and nice.
  double total = 0;
  // Idle and iowait stay part of the total. At 100 ticks per second, "cpu 100 0 50 800 50 0 0 0"
  // sums to 1000 ticks: total 10 s, idle 8 s, iowait 0.5 s.
  for (int i = 0; i < 8; ++i) total += static_cast<double>(fields[i]);
  ProcessorTimes times;
  times.total = total / ticksPerSecond;
  times.idle = static_cast<double>(fields[3]) / ticksPerSecond;
  times.ioWait = static_cast<double>(fields[4]) / ticksPerSecond;
  return times;
}

Result<double> parseMemInfo(std::string_view text) {
  struct Field {
    std::string_view key;
    std::uint64_t value = 0;
    bool found = false;
  };
  Field fields[] = {{"MemTotal"}, {"MemAvailable"}, {"MemFree"}, {"Buffers"}, {"Cached"}};
  forEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    for (auto& field : fields) {
      // Only the first token after the colon is read, so a unit behind the number does no harm. A
      // number that does not parse leaves the field not found.
      if (field.key == key) field.found = parseUnsigned(nextToken(rest), field.value);
    }
  });
  // These names bind by position, so they must keep the order of the initialiser above.
  const auto& [total, available, free, buffers, cached] = fields;
  if (!total.found || total.value == 0) return failure("/proc/meminfo: no MemTotal");
  double availableKb;
  if (available.found) {
    availableKb = static_cast<double>(available.value);
  } else if (free.found && buffers.found && cached.found) {
    // Kernels before 3.14 report no MemAvailable.
    availableKb = static_cast<double>(free.value) + static_cast<double>(buffers.value) +
                  static_cast<double>(cached.value);
  } else {
    return failure("/proc/meminfo: no available memory");
  }
  const double totalKb = static_cast<double>(total.value);
  // The unit cancels out: 8000 in total with 2000 available gives 75.
  return 100 * (totalKb - availableKb) / totalKb;
}

void NetDevSum::addLine(std::string_view line) {
  // Two header lines, then one line per interface:
  // "  eth0: rx_bytes rx_packets ... (8 receive columns) tx_bytes ... (8 transmit columns)"
  if (++lineNumber_ <= 2 || malformed_ || isBlank(line)) return;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || skipSpaces(line.substr(0, colon)).empty()) {
    malformed_ = true;
    return;
  }
  std::string_view rest = line.substr(colon + 1);
  std::uint64_t columns[16];
  for (auto& column : columns) {
    if (!parseUnsigned(nextToken(rest), column)) {
      malformed_ = true;
      return;
    }
  }
  // Exactly 16 columns are accepted, because with another layout indexes 0 and 8 need not be the
  // received and sent bytes.
  if (!skipSpaces(rest).empty()) {
    malformed_ = true;
    return;
  }
  totals_.bytesIn += columns[0];
  totals_.bytesOut += columns[8];
}

Result<TrafficTotals> NetDevSum::result() const {
  if (malformed_) return failure("/proc/net/dev: malformed interface line");
  return totals_;
}

Result<TrafficTotals> parseNetDev(std::string_view text) {
  NetDevSum sum;
  forEachLine(text, [&](std::string_view line) { sum.addLine(line); });
  return sum.result();
}

namespace {

// "0100007F:0438" or the 32-digit IPv6 form: the address and its port.
bool parseEndpoint(std::string_view token, std::uint16_t& port) {
  // The colon's position tells the address form, and a missing colon fails the same test. Exactly
  // four port digits must follow, so the value is at most FFFF and fits the cast; "0438" becomes
  // 1080.
  const auto colon = token.find(':');
  if (colon != 8 && colon != 32) return false;
  std::uint64_t value;
  if (token.size() != colon + 5 || !parseUnsigned(token.substr(colon + 1), value, 16)) {
    return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

// TCP_ESTABLISHED in the kernel's numbering of TCP states.
constexpr std::uint64_t kLinuxTcpEstablished = 1;

}  // namespace

// The format is checked before the state and port are looked at, so a malformed line fails the
// count even for a socket that would not have been counted.
void ProcNetTcpCounter::addLine(std::string_view line) {
  // Header, then "   0: 0100007F:0438 0100007F:9C40 01 ..." per socket.
  if (++lineNumber_ == 1 || malformed_ || isBlank(line)) return;
  const auto slot = nextToken(line);
  const auto local = nextToken(line);
  const auto remote = nextToken(line);
  const auto stateToken = nextToken(line);
  std::uint16_t localPort, remotePort;
  std::uint64_t state;
  if (!slot.ends_with(':') || !parseEndpoint(local, localPort) ||
      !parseEndpoint(remote, remotePort) || stateToken.size() != 2 ||
      !parseUnsigned(stateToken, state, 16)) {
    malformed_ = true;
    return;
  }
  if (state != kLinuxTcpEstablished || !isProxyPort(localPort)) return;
  // Zero filling makes the same endpoints always give the same bytes. An endpoint has at most 32 +
  // 1 + 4 = 37 characters, so the local one ends before offset 40, where the remote one starts.
  RecentPairs::Pair pair{};
  std::memcpy(pair.data(), local.data(), local.size());
  std::memcpy(pair.data() + 40, remote.data(), remote.size());
  if (seen_.firstSighting(pair)) ++count_;
}

Result<std::int64_t> ProcNetTcpCounter::result() const {
  if (malformed_) return failure("tcp table: malformed line");
  return count_;
}

Result<std::int64_t> countProcNetTcpText(std::string_view text) {
  ProcNetTcpCounter counter;
  forEachLine(text, [&](std::string_view line) { counter.addLine(line); });
  return counter.result();
}

Result<std::int64_t> countByProcNet(AddressFamily family) {
  const char* path = family == AddressFamily::IPv4 ? "/proc/net/tcp" : "/proc/net/tcp6";
  ProcNetTcpCounter counter;
  const auto streamed = streamLines(path, [&](std::string_view line) { counter.addLine(line); });
  // Without this check, result() would return the count of the lines seen before the read failed.
  if (!streamed) return failure(streamed.error());
  return counter.result();
}

}  // namespace linux_proc

Result<ProcessorTimes> readProcessorTimes() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The rate becomes a divisor in parseProcStat, so zero is refused along with the -1 by which
  // sysconf reports failure.
  if (ticks <= 0) return failure("no clock tick rate");
  // The aggregate line comes first and is short.
  const auto head = linux_proc::readHead("/proc/stat", 4096);
  if (!head) return failure(head.error());
  return linux_proc::parseProcStat(*head, static_cast<double>(ticks));
}

Result<double> readMemoryLoad() {
  const auto text = linux_proc::readHead("/proc/meminfo", 64 * 1024);
  if (!text) return failure(text.error());
  return linux_proc::parseMemInfo(*text);
}

Result<std::int64_t> countProxyConnections(AddressFamily family) {
  // sock_diag is missing from kernels built without INET_DIAG and from some
  // emulators; the /proc table then serves.
  if (auto count = netlink::countByNetlink(family)) return count;
  // Reached after any failure of the netlink count; that error is dropped, and the caller gets the
  // count or the error from /proc.
  return linux_proc::countByProcNet(family);
}

Result<TrafficTotals> readTraffic() {
  linux_proc::NetDevSum sum;
  const auto streamed =
      linux_proc::streamLines("/proc/net/dev", [&](std::string_view line) { sum.addLine(line); });
  if (!streamed) return failure(streamed.error());
  return sum.result();
}

}  // namespace quellmor::metrics
