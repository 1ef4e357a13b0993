/*
 * Feeds hand-built sock_diag netlink replies to DumpReplyCounter and checks the connection count
 * or the exact failure text. The helpers assemble raw bytes from the inside out: attributes go
 * into a socket record, the record into a padded message, and messages are joined into datagrams.
 * Each table case hands its datagrams to one fresh counter in order, then asks whether the dump is
 * finished and what came of it. The two tests at the end look at what the table can't show: the
 * state before the end of the dump, and two counters of different families reading the same reply.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quellmor/metrics_linux.hpp"

namespace quellmor::metrics::netlink {
namespace {

using Bytes = std::vector<unsigned char>;

// The left side is taken by value and extended, so a named operand stays as it was and a chain of
// + can build a whole datagram in one expression.
Bytes operator+(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Copies the object's memory as it stands, so T has to be trivially copyable. The callers zero
// their structs with {} first, which leaves no field undefined in the bytes.
template <class T>
Bytes bytesOf(const T& value) {
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// A message as the kernel lays it out: header, payload, padding to alignment.
Bytes message(std::uint16_t type, const Bytes& payload, std::uint32_t sequence = 1) {
  nlmsghdr header{};
  // The stated length covers header and payload but not the final padding. A payload of 71 bytes
  // states 16 + 71 = 87 while the message takes up 88, so a parser has to step by the aligned
  // length and check against the stated one.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = sequence;
  Bytes out = bytesOf(header) + payload;
  out.resize(NLMSG_ALIGN(out.size()));
  return out;
}

// An attribute of `length` bytes of value, padded; `claimed` overrides the
// length that its header states.
Bytes attribute(std::uint16_t type, std::size_t length, std::optional<std::uint16_t> claimed = {}) {
  nlattr header{};
  // As with messages, the stated length leaves out the padding: 19 bytes of value state 4 + 19 =
  // 23 and occupy 24. The value bytes themselves are zeros from the resize below.
  header.nla_len = claimed.value_or(static_cast<std::uint16_t>(NLA_HDRLEN + length));
  header.nla_type = type;
  Bytes out = bytesOf(header);
  out.resize(NLA_ALIGN(NLA_HDRLEN + length));
  return out;
}

// The defaults describe a connection that an AF_INET counter counts, so each constant below names
// only the fields that make its case different.
struct Socket {
  std::uint8_t family = AF_INET;
  std::uint16_t localPort = 3128;
  std::uint16_t remotePort = 40000;
  std::uint8_t state = TCP_ESTABLISHED;
  Bytes attributes = attribute(INET_DIAG_SHUTDOWN, 1);
};

Bytes socketMessage(const Socket& socket, std::uint32_t sequence = 1) {
  inet_diag_msg record{};
  record.idiag_family = socket.family;
  record.idiag_state = socket.state;
  // Ports and addresses are in network byte order inside the record, unlike the netlink headers
  // around it, which use the host's order.
  record.id.idiag_sport = htons(socket.localPort);
  record.id.idiag_dport = htons(socket.remotePort);
  record.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  record.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  return message(SOCK_DIAG_BY_FAMILY, bytesOf(record) + socket.attributes, sequence);
}

// The status is the int that follows the header of the closing message; 0 ends the dump well, a
// negative errno value makes it fail.
Bytes done(int status = 0) {
  return message(NLMSG_DONE, bytesOf(status));
}

// Netlink carries errno values negated, so callers pass -EPERM rather than EPERM.
Bytes error(int code) {
  nlmsgerr payload{};
  payload.error = code;
  return message(NLMSG_ERROR, bytesOf(payload));
}

// Changes only the stated length and leaves the bytes alone, which gives a message whose header
// contradicts its size. memcpy is used because a byte vector is written here, not an nlmsghdr
// object.
Bytes withLength(Bytes message, std::uint32_t length) {
  std::memcpy(message.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
  return message;
}

// Together with withoutFirstBytes this cuts a message in two at the same offset. The count must
// not exceed the size, as the iterators are not checked.
Bytes firstBytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes withoutFirstBytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(count), bytes.end());
}

struct ReplyCase {
  const char* name;
  std::vector<Bytes> datagrams;
  Result<std::int64_t> expected;
};

class DumpReplies : public testing::TestWithParam<ReplyCase> {};

// Failing cases have to be finished as well: a reader that loops until finished() would otherwise
// block on a dump that has already gone wrong.
TEST_P(DumpReplies, CountOrFailure) {
  DumpReplyCounter counter(AF_INET);
  for (const Bytes& datagram : GetParam().datagrams) counter.addDatagram(datagram);
  EXPECT_TRUE(counter.finished()) << "the reader would wait for more";
  const auto result = counter.result();
  const auto& expected = GetParam().expected;
  if (expected.ok()) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, *expected);
  } else {
    // Asserted before error() is compared, and a result that is unexpectedly good prints its
    // count.
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error(), expected.error());
  }
}

// The remote ports differ from one constant to the next, so each is a separate connection; sending
// the same constant twice stands for one connection reported twice.
const Socket kHttpProxy{};
const Socket kSocks{.localPort = 1080, .remotePort = 40001};
const Socket kOtherPort{.localPort = 3129, .remotePort = 40002};
const Socket kIpv6{.family = AF_INET6, .localPort = 1080, .remotePort = 40003};
const Socket kClosing{.localPort = 3128, .remotePort = 40004, .state = TCP_CLOSE_WAIT};
const Socket kNoAttributes{.localPort = 3128, .remotePort = 40005, .attributes = {}};
// Values of 1, 8 and 19 bytes occupy 8, 12 and 24 bytes with header and padding, so the walk over
// the attributes must align each step to reach the next header.
const Socket kManyAttributes{.localPort = 1080,
                             .remotePort = 40006,
                             .attributes = attribute(INET_DIAG_SHUTDOWN, 1) +
                                           attribute(INET_DIAG_CGROUP_ID, 8) +
                                           attribute(INET_DIAG_INFO, 19)};
// The last attribute claims four bytes more than the message holds.
const Socket kCutAttribute{.localPort = 3128,
                           .remotePort = 40007,
                           .attributes = attribute(INET_DIAG_INFO, 8, NLA_HDRLEN + 12)};
// Only 2 of the 4 header bytes are there, so the attribute's length can't be read in full.
const Socket kHeaderOnlyAttribute{.localPort = 3128,
                                  .remotePort = 40008,
                                  .attributes = firstBytes(attribute(INET_DIAG_INFO, 0), 2)};

// A socket message with the default attribute is 16 + 72 + 8 = 96 bytes. Cut at 40, its header is
// whole but states more than the datagram holds; cut at 10, even the header is incomplete. Both
// must fail, since a message is not joined across datagrams. Messages with sequence 7 are skipped,
// including their NLMSG_DONE, which therefore doesn't end the dump. The first ending decides:
// later datagrams change neither a count nor an error.
INSTANTIATE_TEST_SUITE_P(
    Table, DumpReplies,
    testing::Values(
        ReplyCase{"SeveralMessagesInOneDatagram",
                  {socketMessage(kHttpProxy) + socketMessage(kOtherPort) + socketMessage(kSocks) +
                   done()},
                  2},
        ReplyCase{
            "OneMessagePerDatagram", {socketMessage(kHttpProxy), socketMessage(kSocks), done()}, 2},
        ReplyCase{"AttributesOfAnyNumberAndPadding",
                  {socketMessage(kNoAttributes) + socketMessage(kManyAttributes) + done()},
                  2},
        ReplyCase{"OnlyEstablishedOnes", {socketMessage(kClosing) + done()}, 0},
        ReplyCase{"UnexpectedFamilyIsNotCounted",
                  {socketMessage(kIpv6) + socketMessage(kHttpProxy) + done()},
                  1},
        ReplyCase{
            "AConnectionHandedOutTwiceCountsOnce",
            {socketMessage(kHttpProxy) + socketMessage(kSocks), socketMessage(kHttpProxy), done()},
            2},
        ReplyCase{"OtherSequenceNumbersAreNotOurs",
                  {socketMessage(kHttpProxy, 7) + message(NLMSG_DONE, bytesOf(0), 7) +
                   socketMessage(kSocks) + done()},
                  1},
        ReplyCase{"DatagramsAfterTheEndAreIgnored",
                  {socketMessage(kHttpProxy) + done(), socketMessage(kSocks), error(-EPERM)},
                  1},
        ReplyCase{"DoneWithoutStatus", {socketMessage(kHttpProxy), message(NLMSG_DONE, {})}, 1},
        ReplyCase{"ErrorMessage",
                  {socketMessage(kHttpProxy) + error(-EPERM)},
                  failure("sock_diag: Operation not permitted")},
        ReplyCase{"ErrorBeforeTheEndStaysAnError",
                  {error(-EINVAL) + done()},
                  failure("sock_diag: Invalid argument")},
        ReplyCase{"DoneCarryingAnError",
                  {socketMessage(kHttpProxy), done(-ENOBUFS)},
                  failure("sock_diag dump: No buffer space available")},
        ReplyCase{"MessageSplitAcrossDatagrams",
                  {socketMessage(kHttpProxy) + firstBytes(socketMessage(kSocks), 40),
                   withoutFirstBytes(socketMessage(kSocks), 40) + done()},
                  failure("sock_diag: message cut short")},
        ReplyCase{"HeaderSplitAcrossDatagrams",
                  {firstBytes(socketMessage(kSocks), 10),
                   withoutFirstBytes(socketMessage(kSocks), 10) + done()},
                  failure("sock_diag: message cut short")},
        ReplyCase{"RecordShorterThanASocket",
                  {message(SOCK_DIAG_BY_FAMILY, Bytes(sizeof(inet_diag_msg) - 1)) + done()},
                  failure("sock_diag: message cut short")},
        ReplyCase{"ErrorShorterThanItsCode",
                  {message(NLMSG_ERROR, Bytes(2))},
                  failure("sock_diag: message cut short")},
        ReplyCase{"LengthBelowTheHeader",
                  {withLength(done(), NLMSG_HDRLEN - 1)},
                  failure("sock_diag: message cut short")},
        ReplyCase{"TruncatedAttribute",
                  {socketMessage(kHttpProxy) + socketMessage(kCutAttribute) + done()},
                  failure("sock_diag: attribute cut short")},
        ReplyCase{"AttributeHeaderCutInTwo",
                  {socketMessage(kHeaderOnlyAttribute) + done()},
                  failure("sock_diag: attribute cut short")}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// Two sockets are already in, yet the result is a failure until NLMSG_DONE arrives, so a partial
// count can't pass for a full one. Asking early does no harm: the same counter then gives 2.
TEST(DumpReplyCounter, WaitsForTheEndOfTheDump) {
  DumpReplyCounter counter(AF_INET);
  counter.addDatagram(socketMessage(kHttpProxy) + socketMessage(kSocks));
  EXPECT_FALSE(counter.finished());
  ASSERT_FALSE(counter.result().ok());
  EXPECT_EQ(counter.result().error(), "sock_diag: dump ended early");
  counter.addDatagram(done());
  EXPECT_TRUE(counter.finished());
  ASSERT_TRUE(counter.result().ok()) << counter.result().error();
  EXPECT_EQ(*counter.result(), 2);
}

// The family given to the constructor filters the records, so one mixed reply yields 2 for IPv4
// and 1 for IPv6.
TEST(DumpReplyCounter, EachFamilyCountsItsOwn) {
  const Bytes reply =
      socketMessage(kIpv6) + socketMessage(kHttpProxy) + socketMessage(kSocks) + done();
  DumpReplyCounter ipv4(AF_INET);
  DumpReplyCounter ipv6(AF_INET6);
  ipv4.addDatagram(reply);
  ipv6.addDatagram(reply);
  ASSERT_TRUE(ipv4.result().ok()) << ipv4.result().error();
  ASSERT_TRUE(ipv6.result().ok()) << ipv6.result().error();
  EXPECT_EQ(*ipv4.result(), 2);
  EXPECT_EQ(*ipv6.result(), 1);
}

}  // namespace
}  // namespace quellmor::metrics::netlink
