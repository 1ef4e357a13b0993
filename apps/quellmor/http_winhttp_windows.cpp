// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quellmor/handle.hpp"
#include "quellmor/http_gzip.hpp"
#include "quellmor/http_transport.hpp"
#include "quellmor/text_ascii.hpp"
#include "quellmor/text_windows.hpp"
#include "quellmor/thread.hpp"

namespace quellmor {
namespace {

using Clock = HttpTransport::Clock;
using Outcome = RoundTripResult::Outcome;

constexpr DWORD kReadChunk = 16 * 1024;

// The host as WinHTTP wants it: an IPv6 literal without its brackets, escapes
// decoded (percentDecode) so that WinHTTP sees the name itself and can apply
// IDNA to it.
std::wstring hostForLibrary(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return windows::wideFromUtf8(host.substr(1, host.size() - 2));
  }
  return windows::wideFromUtf8(percentDecode(host));
}

// The shared exchange code has refused ports outside 0-65535 already.
INTERNET_PORT portOf(const Url& url) {
  const Result<std::uint16_t> port = url.portNumber();
  return port ? *port : INTERNET_PORT{0};
}

// WinHTTP's own codes (12000 and up) have their texts in winhttp.dll, which
// does not always carry them (Wine's does not); the common ones are named
// here so that a log line says what happened.
std::string winhttpErrorText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS failure: the server's certificate is not valid";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    case ERROR_WINHTTP_INVALID_URL:
      return "the URL is not valid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol scheme";
    default:
      break;
  }
  const std::string text = windows::systemMessage(code);
  return text;
}

std::string failureText(const char* call, DWORD code) {
  return std::string(call) + ": " + winhttpErrorText(code) + " (" + std::to_string(code) + ")";
}

void closeInternetHandle(HINTERNET handle) {
  WinHttpCloseHandle(handle);
}
using Handle = OwnedHandle<HINTERNET, nullptr, closeInternetHandle>;

// WinHTTP's per-phase limits only make sure that the thread of an abandoned
// exchange ends soon after the deadline. They run out this long after it, so
// that the caller's own wait, which reports the time limit, comes first even
// on a busy machine.
constexpr std::chrono::milliseconds kPhaseLimitSlack{250};

// What is left of the whole exchange, plus the slack, for WinHTTP's
// per-phase limits; INFINITE, no limit, when there is no deadline.
DWORD millisecondsLeft(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = *deadline + kPhaseLimitSlack - Clock::now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, INT32_MAX));
}

// Each phase may take no longer than what is left of the exchange when it
// starts. Waiting for the answer's head has a limit of its own, 90 s unless
// set.
void limitPhases(HINTERNET request, std::optional<Clock::time_point> deadline) {
  DWORD left = millisecondsLeft(deadline);
  // -1 is the call's own spelling of "no limit".
  const int asInt = left == INFINITE ? -1 : static_cast<int>(left);
  WinHttpSetTimeouts(request, asInt, asInt, asInt, asInt);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
}

void limitNextRead(HINTERNET request, std::optional<Clock::time_point> deadline) {
  if (!deadline) return;
  DWORD left = millisecondsLeft(deadline);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
}

std::optional<std::string> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return windows::utf8FromWide(value);
}

// The request as the exchange's own thread needs it, copied: the caller may
// leave before that thread is done.
struct Order {
  std::wstring host;
  INTERNET_PORT port = 0;
  bool secure = false;
  bool post = true;
  std::wstring target;
  std::wstring headers;  // CRLF-terminated lines
  std::string body;
  std::optional<Clock::time_point> deadline;
};

Order orderFor(const RoundTripRequest& request, std::optional<Clock::time_point> deadline) {
  const Url& url = *request.url;
  Order order;
  order.host = hostForLibrary(url.host);
  order.port = portOf(url);
  order.secure = url.scheme == "https";
  order.post = request.post;
  order.target = windows::wideFromUtf8(url.requestTarget());
  for (const auto& [name, value] : request.headers) {
    // WinHTTP writes these two itself, from the connection and from the
    // length handed to WinHttpSendRequest.
    if (ascii::equalNoCase(name, "Host") || ascii::equalNoCase(name, "Content-Length")) continue;
    order.headers += windows::wideFromUtf8(name + ": " + value) + L"\r\n";
  }
  order.body = std::string(request.body);
  order.deadline = deadline;
  return order;
}

// What the exchange's thread hands back, shared with the caller.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;  // the caller left; the thread stops at its next step
  bool answered = false;   // the status has arrived
  bool gzipped = false;
  RoundTripResult result;  // status and location once answered, all once done
  std::string body;        // decoded, as it arrives
};

using Session = std::shared_ptr<Handle>;

// A synchronous WinHTTP call cannot be interrupted everywhere (closing its
// handle from another thread does not end it under Wine), so each exchange
// runs on a thread of its own that the caller abandons at the deadline or on
// the cancellation. Only that thread touches its handles; WinHTTP's
// per-phase limits end it soon after a deadline, and a cancelled one ends
// when the server answers or closes.
class ExchangeThread {
public:
  ExchangeThread(Session session, Order order, std::shared_ptr<Exchange> exchange)
      : session_(std::move(session)), order_(std::move(order)), exchange_(std::move(exchange)) {}

  void operator()() {
    RoundTripResult result = run();
    std::lock_guard lock(exchange_->mutex);
    exchange_->result = std::move(result);
    exchange_->done = true;
    exchange_->changed.notify_all();
  }

private:
  bool abandoned() {
    std::lock_guard lock(exchange_->mutex);
    return exchange_->abandoned;
  }

  // A failure once the deadline has passed is the time limit's doing,
  // whatever WinHTTP calls it (Wine reports a phase limit as WSAETIMEDOUT).
  bool timedOut(DWORD code) const {
    if (!order_.deadline) return false;
    return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT ||
           Clock::now() >= *order_.deadline;
  }

  RoundTripResult failed(const char* call, DWORD code) const {
    RoundTripResult result;
    if (timedOut(code)) {
      result.outcome = Outcome::kTimedOut;
    } else {
      result.error = failureText(call, code);
    }
    return result;
  }

  RoundTripResult run() {
    // Connections are pooled by the session, so a handle per exchange still
    // reuses an open connection to the same server.
    Handle connection(WinHttpConnect(session_->get(), order_.host.c_str(), order_.port, 0));
    if (!connection) return failed("WinHttpConnect", GetLastError());
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (order_.secure ? WINHTTP_FLAG_SECURE : 0);
    Handle request(WinHttpOpenRequest(connection.get(), order_.post ? L"POST" : L"GET",
                                      order_.target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return failed("WinHttpOpenRequest", GetLastError());
    configure(request.get());

    const DWORD length = static_cast<DWORD>(order_.body.size());
    void* body = length > 0 ? order_.body.data() : WINHTTP_NO_REQUEST_DATA;
    limitPhases(request.get(), order_.deadline);
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length,
                            0)) {
      return failed("WinHttpSendRequest", GetLastError());
    }
    if (abandoned()) return {};
    limitPhases(request.get(), order_.deadline);
    if (!WinHttpReceiveResponse(request.get(), nullptr)) {
      return failed("WinHttpReceiveResponse", GetLastError());
    }
    publishHead(request.get());
    const bool complete = readBody(request.get());
    std::lock_guard lock(exchange_->mutex);
    RoundTripResult result = exchange_->result;
    result.body = std::move(exchange_->body);
    result.bodyComplete = complete;
    return result;
  }

  void configure(HINTERNET request) {
    // The agent's own redirect policy decides; no cookie is kept or sent.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
    WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT,
                     0);
    if (!order_.headers.empty()) {
      WinHttpAddRequestHeaders(request, order_.headers.c_str(),
                               static_cast<DWORD>(order_.headers.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
  }

  void publishHead(HINTERNET request) {
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    std::optional<std::string> location;
    if (auto value = queryText(request, WINHTTP_QUERY_LOCATION)) {
      if (const auto text = ascii::trimmed(*value); !text.empty()) location = std::string(text);
    }
    const auto encoding = queryText(request, WINHTTP_QUERY_CONTENT_ENCODING);
    std::lock_guard lock(exchange_->mutex);
    exchange_->answered = true;
    exchange_->gzipped = encoding && ascii::equalNoCase(ascii::trimmed(*encoding), "gzip");
    exchange_->result.outcome = Outcome::kAnswered;
    exchange_->result.status = static_cast<long>(status);
    exchange_->result.location = std::move(location);
  }

  // Reads to the end or the size cap, decoding as it goes; false when the
  // body broke off, is corrupt or passes the cap. Once the caller has left,
  // the body is the caller's and is no longer touched.
  bool readBody(HINTERNET request) {
    GzipDecoder gzip;
    char buffer[kReadChunk];
    for (;;) {
      if (order_.deadline && Clock::now() >= *order_.deadline) return false;
      if (abandoned()) return false;
      limitNextRead(request, order_.deadline);
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer, sizeof buffer, &read)) return false;
      std::lock_guard lock(exchange_->mutex);
      if (exchange_->abandoned) return false;
      if (read == 0) return !exchange_->gzipped || gzip.finished();
      const std::string_view piece(buffer, read);
      if (!(exchange_->gzipped ? gzip.decode(exchange_->body, piece)
                               : appendBodyPiece(exchange_->body, piece))) {
        return false;
      }
    }
  }

  Session session_;
  Order order_;
  std::shared_ptr<Exchange> exchange_;
};

// The caller's view of an exchange that did not finish in time: its status
// and what arrived of the body, if the head was there.
RoundTripResult abandonedResult(Exchange& exchange, Outcome outcome) {
  RoundTripResult result;
  if (!exchange.answered) {
    result.outcome = outcome;
    return result;
  }
  result = exchange.result;
  result.body = std::move(exchange.body);
  result.bodyComplete = false;
  return result;
}

class WinHttpTransport final : public HttpTransport {
public:
  WinHttpTransport()
      : session_(std::make_shared<Handle>(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                                      WINHTTP_NO_PROXY_NAME,
                                                      WINHTTP_NO_PROXY_BYPASS, 0))) {
    if (!*session_) return;
    // TLS 1.2 and 1.3; a system that does not know 1.3 refuses the pair, and
    // then gets 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session_->get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session_->get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                       sizeof protocols);
    }
  }

  RoundTripResult roundTrip(const RoundTripRequest& request,
                            std::optional<Clock::time_point> deadline,
                            const Cancellation* cancel) override {
    RoundTripResult result;
    if (!*session_) {
      result.error = failureText("WinHttpOpen", GetLastError());
      return result;
    }
    if (cancel && cancel->isCancelled()) {
      result.outcome = Outcome::kCancelled;
      return result;
    }
    auto exchange = std::make_shared<Exchange>();
    const Status started = startDetachedThread(
        ExchangeThread(session_, orderFor(request, deadline), exchange), stacks::kExchange);
    if (!started) {
      result.error = started.error();
      return result;
    }
    std::uint64_t subscription = 0;
    if (cancel) {
      subscription = cancel->subscribe([exchange] {
        std::lock_guard lock(exchange->mutex);
        exchange->changed.notify_all();
      });
    }
    result = await(*exchange, deadline, cancel);
    if (cancel) cancel->unsubscribe(subscription);
    return result;
  }

private:
  static RoundTripResult await(Exchange& exchange, std::optional<Clock::time_point> deadline,
                               const Cancellation* cancel) {
    std::unique_lock lock(exchange.mutex);
    auto over = [&] { return exchange.done || (cancel && cancel->isCancelled()); };
    if (deadline) {
      exchange.changed.wait_until(lock, *deadline, over);
    } else {
      exchange.changed.wait(lock, over);
    }
    if (exchange.done) return std::move(exchange.result);
    exchange.abandoned = true;
    const bool cancelled = cancel && cancel->isCancelled();
    return abandonedResult(exchange, cancelled ? Outcome::kCancelled : Outcome::kTimedOut);
  }

  Session session_;
};

}  // namespace

std::unique_ptr<HttpTransport> newHttpTransport() {
  return std::make_unique<WinHttpTransport>();
}

std::string transportIdentification() {
  return "WinHTTP";
}

}  // namespace quellmor
