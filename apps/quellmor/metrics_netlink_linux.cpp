#include <arpa/inet.h>
#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "quellmor/metrics_internal.hpp"
#include "quellmor/metrics_linux.hpp"
#include "quellmor/platform.hpp"
#include "quellmor/platform_posix.hpp"

namespace quellmor::metrics::netlink {
namespace {

constexpr std::uint32_t kSequence = 1;

constexpr std::size_t kNetlinkBuffer = 64 * 1024;

// The filter "local port 1080 or local port 3128" as inet_diag bytecode, laid
// out the way ss compiles an "or": the first condition's "no" jumps past a
// JMP that sends its "yes" to the end, so every op lies on the chain of "yes"
// jumps. The kernel's checker refuses any other shape of jump with EINVAL.
// A condition is an op followed by an inet_diag_hostcond without address
// (family unspecified, prefix length 0), which matches on the port alone.
constexpr std::uint16_t kConditionLength = sizeof(inet_diag_bc_op) + 8;
constexpr std::size_t kFilterLength = 2 * kConditionLength + sizeof(inet_diag_bc_op);
using PortFilter = std::array<unsigned char, kFilterLength>;
static_assert(offsetof(inet_diag_hostcond, port) == 4 && sizeof(inet_diag_hostcond) == 8);

unsigned char* appendOp(unsigned char* out, inet_diag_bc_op op) {
  std::memcpy(out, &op, sizeof(op));
  return out + sizeof(op);
}

unsigned char* appendSourcePortIs(unsigned char* out, int port) {
  // Matched: go on to the next op; not matched: skip it (the JMP when first;
  // past the end of the program, which rejects, when last).
  out = appendOp(out, {INET_DIAG_BC_S_COND, kConditionLength, kConditionLength + 4});
  const std::uint8_t familyAndPrefix[4] = {AF_UNSPEC, 0, 0, 0};
  std::memcpy(out, familyAndPrefix, sizeof(familyAndPrefix));
  std::memcpy(out + 4, &port, sizeof(port));
  return out + 8;
}

PortFilter proxyPortFilter() {
  PortFilter filter{};
  unsigned char* out = appendSourcePortIs(filter.data(), kSocksPort);
  // A JMP never matches, so it always takes its "no" jump: to the end, accept.
  out = appendOp(out, {INET_DIAG_BC_JMP, 4, kConditionLength + 4});
  appendSourcePortIs(out, kHttpProxyPort);
  return filter;
}

struct DumpRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
  nlattr bytecodeHeader;
  PortFilter bytecode;
};
static_assert(sizeof(DumpRequest) ==
              NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + kFilterLength);

DumpRequest dumpRequest(std::uint8_t family) {
  DumpRequest message{};
  message.header.nlmsg_len = sizeof(DumpRequest);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = kSequence;
  message.request.sdiag_family = family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_ESTABLISHED;
  message.bytecodeHeader.nla_len = NLA_HDRLEN + kFilterLength;
  message.bytecodeHeader.nla_type = INET_DIAG_REQ_BYTECODE;
  message.bytecode = proxyPortFilter();
  return message;
}

RecentPairs::Pair endpointsOf(const inet_diag_msg& socket) {
  RecentPairs::Pair pair{};
  char* out = pair.data();
  std::memcpy(out, &socket.id.idiag_sport, 2);
  std::memcpy(out + 2, &socket.id.idiag_dport, 2);
  std::memcpy(out + 4, socket.id.idiag_src, 16);
  std::memcpy(out + 20, socket.id.idiag_dst, 16);
  return pair;
}

// Datagram bytes are not aligned for the kernel's structures: copy them out.
template <class T>
T readAt(std::span<const unsigned char> bytes) {
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// Whether the attributes that follow a socket's record fill its message
// exactly; one that runs past the end means the message was cut.
bool attributesFit(std::span<const unsigned char> attributes) {
  while (!attributes.empty()) {
    if (attributes.size() < NLA_HDRLEN) return false;
    const std::size_t length = readAt<nlattr>(attributes).nla_len;
    if (length < NLA_HDRLEN || length > attributes.size()) return false;
    attributes = attributes.subspan(std::min<std::size_t>(NLA_ALIGN(length), attributes.size()));
  }
  return true;
}

Result<std::int64_t> countDumpReplies(int fd, std::uint8_t family) {
  std::vector<unsigned char> buffer(kNetlinkBuffer);
  DumpReplyCounter counter(family);
  while (!counter.finished()) {
    ssize_t received;
    do {
      // MSG_TRUNC: the answer's real length, so that a cut batch is noticed.
      received = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failure(callFailed("sock_diag recv", errno));
    if (received == 0) return failure("sock_diag: dump ended early");
    if (static_cast<std::size_t>(received) > buffer.size()) {
      return failure("sock_diag: batch larger than the buffer");
    }
    counter.addDatagram(std::span(buffer).first(static_cast<std::size_t>(received)));
  }
  return counter.result();
}

}  // namespace

void DumpReplyCounter::addDatagram(std::span<const unsigned char> bytes) {
  while (!bytes.empty() && !finished()) {
    const std::size_t length =
        bytes.size() < sizeof(nlmsghdr) ? 0 : readAt<nlmsghdr>(bytes).nlmsg_len;
    if (length < sizeof(nlmsghdr) || length > bytes.size()) {
      failure_ = "sock_diag: message cut short";
      return;
    }
    addMessage(bytes.first(length));
    bytes = bytes.subspan(std::min<std::size_t>(NLMSG_ALIGN(length), bytes.size()));
  }
}

void DumpReplyCounter::addMessage(std::span<const unsigned char> message) {
  const auto header = readAt<nlmsghdr>(message);
  if (header.nlmsg_seq != kSequence) return;
  const auto payload = message.subspan(NLMSG_HDRLEN);
  int status = 0;
  switch (header.nlmsg_type) {
    case NLMSG_DONE:
      // The kernel reports a dump it could not finish in the DONE message.
      if (payload.size() >= sizeof(status)) status = readAt<int>(payload);
      if (status < 0) failure_ = callFailed("sock_diag dump", -status);
      done_ = true;
      return;
    case NLMSG_ERROR:
      if (payload.size() < sizeof(status)) {
        failure_ = "sock_diag: message cut short";
      } else {
        failure_ = callFailed("sock_diag", -readAt<int>(payload));
      }
      return;
    case SOCK_DIAG_BY_FAMILY:
      addSocket(payload);
      return;
    default:
      return;
  }
}

void DumpReplyCounter::addSocket(std::span<const unsigned char> payload) {
  constexpr std::size_t kAttributesStart = NLMSG_ALIGN(sizeof(inet_diag_msg));
  if (payload.size() < sizeof(inet_diag_msg)) {
    failure_ = "sock_diag: message cut short";
    return;
  }
  if (!attributesFit(payload.subspan(std::min(kAttributesStart, payload.size())))) {
    failure_ = "sock_diag: attribute cut short";
    return;
  }
  const auto socket = readAt<inet_diag_msg>(payload);
  if (socket.idiag_family == family_ && socket.idiag_state == TCP_ESTABLISHED &&
      isProxyPort(ntohs(socket.id.idiag_sport)) && seen_.firstSighting(endpointsOf(socket))) {
    ++count_;
  }
}

Result<std::int64_t> DumpReplyCounter::result() const {
  if (!failure_.empty()) return failure(failure_);
  if (!done_) return failure("sock_diag: dump ended early");
  return count_;
}

Result<std::int64_t> countByNetlink(AddressFamily family) {
  FileDescriptor socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!socket.valid()) return failure(callFailed("sock_diag socket", errno));
  // The kernel answers at once; the limit only guards against the unforeseen.
  const timeval limit{1, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::uint8_t addressFamily = family == AddressFamily::IPv4 ? AF_INET : AF_INET6;
  const DumpRequest request = dumpRequest(addressFamily);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(socket.get(), &request, sizeof(request), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(request)))
    return failure(callFailed("sock_diag send", errno));
  return countDumpReplies(socket.get(), addressFamily);
}

}  // namespace quellmor::metrics::netlink
