// The agent's threads run on small stacks (quellmor/thread.hpp). Here each
// runs its deepest path on exactly the stack the agent gives it: heartbeats
// over HTTPS with their TLS handshake, a name resolved by the latency probe,
// a rejected answer whose warn line carries a stack trace, an answer of
// 10,000 commands and one nested 20,000 deep. Built with AddressSanitizer
// (the asan preset), whose frames are larger than the release build's, an
// overflow ends the test program with ASan's stack-overflow report; in any
// build it ends it with SIGSEGV.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "http_test_tls.hpp"
#include "quellmor/cancellation.hpp"
#include "quellmor/config.hpp"
#include "quellmor/control.hpp"
#include "quellmor/http.hpp"
#include "quellmor/log.hpp"
#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

// The heartbeat's frame in a warn line's trace: its name, or, in a build
// whose traces carry no names, its call site's full path (the log line's own
// call site is the short "quellmor/..." form).
#ifdef QUELLMOR_TRACE_WITHOUT_NAMES
constexpr const char* kHeartbeatFrame = "apps/quellmor/control_heartbeat.cpp:";
#else
constexpr const char* kHeartbeatFrame = "quellmor::sendHeartbeat\n\t";
#endif

using namespace std::chrono_literals;

// Answers the heartbeats in turn: rejected, 10,000 commands (every third of
// an unknown type, which is a warn line with its trace), nested 20,000 deep,
// normal.
constexpr const char* kControlCenterScript = R"(
import http.server, json, ssl, sys
commands = [{"type": ["UPDATE_CONFIG", "UPDATE_PROXY_PASS", "NOT_A_COMMAND"][i % 3]} for i in range(10000)]
def answer(result):
    return json.dumps({"success": True, "code": 0, "message": "ok", "result": result}).encode()
deep = 20000
answers = [
    (503, b"{}"),
    (200, answer({"commands": commands})),
    (200, b'{"result":{"commands":[{"type":"UPDATE_CONFIG","data":' + b"[" * deep + b"]" * deep + b"}]}}"),
    (200, answer({"commands": []})),
]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    served = 0
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        status, body = answers[Handler.served % len(answers)]
        Handler.served += 1
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
)";

std::string readAll(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ThreadStacks, TheHeartbeatCycleRunsItsDeepestPathsOnItsStack) {
  // A name, not an address: each sample's latency probe resolves it on the
  // name-resolution thread, with that thread's own stack.
  testing::HttpsServer server(kControlCenterScript, "DNS:localhost");
  if (!server.running()) GTEST_SKIP() << "needs the openssl tool and python3";
  const testing::TrustStore trusted(server.caFile());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile(std::tmpfile(), std::fclose);
  ASSERT_TRUE(logFile);
  // Not written to by the test until the thread is done: shared with it, and
  // alive as long as it may run.
  auto shared = std::make_shared<Log>(fileno(logFile.get()), fileno(logFile.get()));
  Config config;
  config.ControlURL = "https://localhost:" + std::to_string(server.port());
  config.NodeID = "stack-node";
  config.NodeSecret = "stack-FAKE-secret";
  config.HTTPTimeout = 30s;

  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  const Status started = startDetachedThread(
      [shared, config, done] {
        Cancellation cancel;
        HttpClient client(config.HTTPTimeout);
        // The answers carry no RESTART: nothing to hand over.
        const RestartAction noRestart = [] {};
        for (int beat = 0; beat < 4; ++beat) {
          sendHeartbeat(cancel, client, config, *shared, noRestart);
        }
        shared->flush();
        done->set_value();
      },
      stacks::kHeartbeat);
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(finished.wait_for(180s), std::future_status::ready);

  const std::string log = readAll(logFile.get());
  // Each answer was taken in, and the warn lines came with their traces.
  EXPECT_EQ(count(log, events::kHeartbeatRejected.data()), 1u) << log.substr(0, 4000);
  EXPECT_EQ(count(log, events::kReceivedCommand.data()), 10000u) << log.substr(0, 4000);
  EXPECT_EQ(count(log, events::kParseHeartbeatFailed.data()), 1u) << "the nested answer";
  EXPECT_GE(count(log, kHeartbeatFrame), 1u) << "no stack trace:\n" << log.substr(0, 4000);
  EXPECT_EQ(count(log, events::kHeartbeatFailed.data()), 0u) << log.substr(0, 4000);
}

}  // namespace
}  // namespace quellmor
