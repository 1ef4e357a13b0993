// The heartbeat cycle's report of progress, which a service manager's
// watchdog waits for: it follows every heartbeat, also one that failed, and
// the cycle ends when cancelled.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "quellmor/control.hpp"

namespace quellmor {
namespace {

using namespace std::chrono_literals;

// A loopback port nobody listens on: every exchange is refused at once.
int closedPort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(probe);
  return bound ? ntohs(address.sin_port) : 0;
}

TEST(HeartbeatLoop, ReportsProgressAfterEveryHeartbeatAlsoAFailedOne) {
  const int port = closedPort();
  ASSERT_NE(port, 0);
  struct Shared {
    testing::CapturedLog captured;
    Config config;
    Cancellation cancel;
    int progress = 0;
    int restarts = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->config.ControlURL = "http://127.0.0.1:" + std::to_string(port);
  shared->config.NodeID = "progress-node";
  shared->config.NodeSecret = "progress-FAKE-secret";
  shared->config.HeartbeatInterval = 10ms;
  shared->config.HTTPTimeout = 5s;

  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread cycle([shared, done] {
    runHeartbeatLoop(
        shared->cancel, shared->config, shared->captured.log(), [shared] { ++shared->restarts; },
        [shared] {
          // What the log holds now is what the heartbeat before said.
          const std::string text = shared->captured.text();
          EXPECT_NE(text.find(std::string(events::kHeartbeatFailed)), std::string::npos) << text;
          if (++shared->progress == 3) shared->cancel.cancel();
        });
    done->set_value();
  });
  if (finished.wait_for(60s) != std::future_status::ready) {
    // A cycle that never ends fails the test instead of hanging it.
    cycle.detach();
    FAIL() << "the cycle did not end";
  }
  // Joined, not left to run down on its own: the thread's TLS library state
  // is released as it exits, which must happen before the leak check at the
  // process's end.
  cycle.join();
  EXPECT_EQ(shared->progress, 3);
  EXPECT_EQ(shared->restarts, 0);
}

}  // namespace
}  // namespace quellmor
