/*
 * Reports the node's state to the control server at intervals and carries out the commands that
 * come back. The loop keeps one HTTP client and one ticker for all exchanges; an exchange samples,
 * encodes, posts, decodes and then hands the commands to processCommand. A failed request, a
 * rejection or an undecodable answer is logged and ends that exchange only, so the next tick
 * starts afresh.
 */
#include <chrono>
#include <string>

#include "quellmor/control.hpp"
#include "quellmor/control_messages.hpp"
#include "quellmor/control_ticker.hpp"
#include "quellmor/memory.hpp"
#include "quellmor/metrics.hpp"

namespace quellmor {

void runHeartbeatLoop(Cancellation& cancel, const Config& config, Log& log,
                      const RestartAction& restart, const ProgressAction& progress) {
  HttpClient client(config.HTTPTimeout);
  Ticker ticker(config.HeartbeatInterval, Ticker::Clock::now());
  sendHeartbeat(cancel, client, config, log, restart);
  progress();
  while (!cancel.waitUntil(ticker.nextTick(Ticker::Clock::now()))) {
    sendHeartbeat(cancel, client, config, log, restart);
    progress();
  }
}

void sendHeartbeat(Cancellation& cancel, HttpClient& client, const Config& config, Log& log,
                   const RestartAction& restart) {
  // Declared first so that it is destroyed last, after the body, request, response and answer
  // below, on early returns too.
  FreedMemoryReturn freedMemoryReturn;
  const Metrics sample = collectMetrics(config.ControlURL);
  std::string body = encodeHeartbeatRequest({config.NodeID, config.NodeSecret, sample});
  std::string url = config.ControlURL + "/api/node/heartbeat";

  Result<HttpRequest> request = newPostRequest(url, std::move(body));
  if (!request) {
    log.error(events::kBuildHeartbeatFailed, {errorField(request.error())});
    return;
  }
  // A cancellation reported by the transport lands in the same branch as a network failure.
  Result<HttpResponse> response = client.post(*request, &cancel);
  if (!response) {
    log.warn(events::kHeartbeatFailed,
             {textField("url", redactedUrlText(url)), errorField(response.error())});
    return;
  }
  // Any other status, 204 included, counts as a rejection, and its body is not decoded.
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
    processCommand(command.Type, command.Data, log, restart);
  }
}

}  // namespace quellmor
