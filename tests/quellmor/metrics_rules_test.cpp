#include <gtest/gtest.h>

#include <string>

#include "quellmor/metrics_internal.hpp"

namespace quellmor::metrics {
namespace {

struct LoadCase {
  const char* name;
  ProcessorTimes first;
  ProcessorTimes second;
  int expected;
};

// {total, idle, ioWait}; busy = total - idle - ioWait.
const LoadCase kLoadCases[] = {
    {"half busy", {100, 50, 0}, {200, 100, 0}, 50},
    {"io wait is not busy", {100, 40, 10}, {200, 60, 60}, 30},
    {"busy did not grow", {100, 50, 0}, {200, 150, 0}, 0},
    {"busy shrank", {100, 10, 0}, {200, 120, 0}, 0},
    {"nothing grew", {100, 50, 0}, {100, 50, 0}, 0},
    {"busy grew but total did not", {100, 60, 0}, {100, 50, 0}, 100},
    {"busy grew while total shrank", {100, 60, 0}, {90, 40, 0}, 100},
    {"all busy", {100, 50, 0}, {200, 50, 0}, 100},
    {"more busy than total clamps to 100", {100, 50, 0}, {110, 30, 0}, 100},
    {"99.99 percent truncates", {0, 0, 0}, {10000, 1, 0}, 99},
    {"0.9 percent truncates to 0", {0, 0, 0}, {1000, 991, 0}, 0},
    {"one third", {0, 0, 0}, {3, 2, 0}, 33},
    {"two thirds", {0, 0, 0}, {3, 1, 0}, 66},
};

TEST(ProcessorLoad, FollowsTheWindowRules) {
  for (const auto& c : kLoadCases) {
    EXPECT_EQ(processorLoad(c.first, c.second), c.expected) << c.name;
  }
}

TEST(WholePercent, ClampsAndTruncates) {
  const struct {
    double percent;
    int expected;
  } cases[] = {{-3, 0}, {0, 0}, {0.99, 0}, {45.999, 45}, {99.99, 99}, {100, 100}, {130, 100}};
  for (const auto& c : cases) EXPECT_EQ(wholePercent(c.percent), c.expected) << c.percent;
}

TEST(ProxyConnection, OnlyEstablishedOnTheTwoProxyPorts) {
  const struct {
    std::string_view status;
    std::uint16_t port;
    bool counts;
  } cases[] = {
      {"ESTABLISHED", 1080, true},  {"ESTABLISHED", 3128, true},
      {"ESTABLISHED", 1081, false}, {"ESTABLISHED", 3129, false},
      {"ESTABLISHED", 8080, false}, {"ESTABLISHED", 0, false},
      {"LISTEN", 1080, false},      {"CLOSE_WAIT", 3128, false},
      {"TIME_WAIT", 1080, false},   {"", 3128, false},
      {"established", 1080, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countsAsProxyConnection(c.status, c.port), c.counts) << c.status << " " << c.port;
  }
}

TEST(TcpStateText, NamesTheWindowsStateNumbers) {
  EXPECT_EQ(tcpStateText(1), "CLOSED");
  EXPECT_EQ(tcpStateText(2), "LISTEN");
  EXPECT_EQ(tcpStateText(5), "ESTABLISHED");
  EXPECT_EQ(tcpStateText(8), "CLOSE_WAIT");
  EXPECT_EQ(tcpStateText(11), "TIME_WAIT");
  EXPECT_EQ(tcpStateText(12), "DELETE");
  EXPECT_EQ(tcpStateText(0), "");
  EXPECT_EQ(tcpStateText(13), "");
}

TEST(LatencyAddress, AppendsTheSchemesDefaultPortOnlyWhenNoneIsWritten) {
  const struct {
    const char* scheme;
    const char* hostPart;
    const char* expected;
  } cases[] = {
      {"https", "control.example", "control.example:443"},
      {"http", "control.example", "control.example:80"},
      {"ftp", "control.example", "control.example:80"},
      {"", "control.example", "control.example:80"},
      {"https", "control.example:8443", "control.example:8443"},
      {"http", "control.example:443", "control.example:443"},
      {"https", "[2001:db8::1]", "[2001:db8::1]:443"},
      {"http", "[::1]", "[::1]:80"},
      {"http", "[::1]:8080", "[::1]:8080"},
      {"https", "[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]:443"},
      {"http", "", ":80"},
      {"https", "", ":443"},
      {"", "", ":80"},
      {"https", "control.example:", "control.example:443"},
      {"http", "[::1]:", "[::1]:80"},
      {"http", "host:8o", "host:8o:80"},
      {"http", "10.1.2.3:0", "10.1.2.3:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyAddress(c.scheme, c.hostPart), c.expected) << c.scheme << " + " << c.hostPart;
  }
}

}  // namespace
}  // namespace quellmor::metrics
