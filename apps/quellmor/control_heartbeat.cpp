#include <chrono>
#include <cstdint>
#include <string>

#include "quellmor/control.hpp"
#include "quellmor/control_json.hpp"
#include "quellmor/metrics.hpp"

namespace quellmor {
namespace {

using Clock = Cancellation::Clock;

// A fixed-rate schedule measured from its start, with room for one pending
// tick: a heartbeat that overruns a period is followed at once by the next,
// and the ticks it overran beyond that one are dropped, never made up. Runs on
// the monotonic clock, so a step of the wall clock changes nothing.
class Ticker {
public:
  explicit Ticker(Nanos period) : period_(period), start_(Clock::now()) {}

  // The time of the next tick to wait for; a tick already due comes back as
  // a time in the past.
  Clock::time_point nextTick() {
    const std::int64_t due = (Clock::now() - start_) / period_;
    if (due > delivered_) {
      delivered_ = due;
      return start_;
    }
    ++delivered_;
    return tickTime(delivered_);
  }

private:
  Clock::time_point tickTime(std::int64_t tick) const {
    std::int64_t offset = 0;
    if (__builtin_mul_overflow(period_.count(), tick, &offset)) return kFarFuture();
    const std::int64_t since = start_.time_since_epoch().count();
    std::int64_t at = 0;
    if (__builtin_add_overflow(since, offset, &at) ||
        at > kFarFuture().time_since_epoch().count()) {
      return kFarFuture();
    }
    return Clock::time_point(Clock::duration(at));
  }

  // Far enough for any interval, near enough that no clock conversion below
  // the wait overflows.
  static Clock::time_point kFarFuture() {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 365 * 200)));
  }

  Nanos period_;
  Clock::time_point start_;
  std::int64_t delivered_ = 0;
};

}  // namespace

void runHeartbeatLoop(Cancellation& cancel, const Config& config, Log& log) {
  HttpClient client(config.HTTPTimeout);
  Ticker ticker(config.HeartbeatInterval);
  sendHeartbeat(cancel, client, config, log);
  while (!cancel.waitUntil(ticker.nextTick())) {
    sendHeartbeat(cancel, client, config, log);
  }
}

void sendHeartbeat(Cancellation& cancel, HttpClient& client, const Config& config, Log& log) {
  const Metrics sample = collectMetrics(config);
  std::string body = encodeHeartbeatRequest({config.NodeID, config.NodeSecret, sample});
  std::string url = config.ControlURL + "/api/node/heartbeat";

  Result<HttpRequest> request = newPostRequest(url, std::move(body));
  if (!request) {
    log.error(events::kBuildHeartbeatFailed, {errorField(request.error())});
    return;
  }
  Result<HttpResponse> response = client.post(*request, &cancel);
  if (!response) {
    log.warn(events::kHeartbeatFailed,
             {textField("url", loggableUrl(url, request->url)), errorField(response.error())});
    return;
  }
  if (response->status != 200) {
    log.warn(events::kHeartbeatRejected, {int64Field("status", response->status)});
    return;
  }
  Result<HeartbeatResponse> answer = decodeHeartbeatResponse(response->body);
  if (!answer) {
    log.error(events::kParseHeartbeatFailed, {errorField(answer.error())});
    return;
  }
  log.debug(events::kHeartbeatSent,
            {int8Field("cpu", sample.CPUUsage), int8Field("mem", sample.MemUsage),
             int64Field("conns", sample.Connections)});
  // Whatever "success" says: the control center decides by what it sends.
  for (const NodeCommand& command : answer->Result.Commands) {
    processCommand(command.Type, command.Data, log);
  }
}

}  // namespace quellmor
