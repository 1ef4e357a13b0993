/*
 * Sends a JSON POST and follows redirects itself, handing the transport one request at a time.
 * newPostRequest parses the URL up front; post then loops, checking the target, building the
 * headers, making the round trip and either returning the answer or moving on to the redirect's
 * target. Method, referer and URL carry over from one turn to the next, while one deadline covers
 * the whole chain. An HTTP error status is returned as an answer, not as a failure.
 */
#include "quellmor/control_http.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "quellmor/control_http_transport.hpp"

namespace quellmor {
namespace {

// The first request included.
constexpr int kMaxRequests = 10;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 301, 302 and 303 turn the request into a GET; 307 and 308 repeat it as is.
bool keepsMethod(long status) {
  return status == 307 || status == 308;
}

// Hosts that need an IDNA conversion are left to the library, which knows it.
bool isAsciiHost(const std::string& host) {
  // A percent sign counts too, since an escape can stand for a non-ASCII byte.
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') return false;
  }
  return true;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string userAgent() {
  return std::string("quellmor/") + QUELLMOR_VERSION + " " + transportIdentification();
}

HttpHeaders requestHeaders(const Url& url, bool post, std::size_t bodyLength,
                           const std::string& referer) {
  HttpHeaders headers;
  if (isAsciiHost(url.host)) headers.emplace_back("Host", url.hostPort());
  headers.emplace_back("User-Agent", userAgent());
  if (post) {
    headers.emplace_back("Content-Length", std::to_string(bodyLength));
    headers.emplace_back("Content-Type", "application/json");
  }
  if (!referer.empty()) headers.emplace_back("Referer", referer);
  headers.emplace_back("Accept-Encoding", "gzip");
  return headers;
}

// Causes found before anything is sent, worded as callers of Go's net/http
// know them.
std::optional<std::string> unsendableCause(const Url& url) {
  // Checked for redirect targets as well, so a redirect to another scheme, such as ftp, is refused
  // before its round trip.
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme " + quoted(url.scheme);
  }
  if (!url.hasAuthority || url.host.empty()) return std::string("http: no Host in request URL");
  return std::nullopt;
}

std::string causeOf(const RoundTripResult& result) {
  switch (result.outcome) {
    case RoundTripResult::Outcome::kTimedOut:
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case RoundTripResult::Outcome::kCancelled:
      return "context canceled";
    default:
      return result.error;
  }
}

}  // namespace

// Going from https to http yields no referer, so the secured URL is not sent in the clear.
// Otherwise only the user information and the fragment are dropped.
std::string refererFor(const Url& previous, const Url& next) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  Url shown = previous;
  shown.userinfo.clear();
  shown.fragment.clear();
  return shown.toString();
}

Result<HttpRequest> newPostRequest(std::string url, std::string body) {
  Result<Url> parsed = parseUrl(url);
  if (!parsed) return failure(parsed.error());
  return HttpRequest{std::move(parsed.value()), std::move(url), std::move(body)};
}

struct HttpClient::Impl {
  std::chrono::nanoseconds timeout;
  std::unique_ptr<HttpTransport> transport;
};

HttpClient::HttpClient(std::chrono::nanoseconds timeout)
    : impl_(std::make_unique<Impl>(Impl{timeout, newHttpTransport()})) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::post(const HttpRequest& request, const Cancellation* cancel) {
  std::optional<HttpTransport::Clock::time_point> deadline;
  // A zero or negative timeout leaves the deadline unset. It is fixed before the loop, so
  // redirects do not extend it.
  if (impl_->timeout.count() > 0) deadline = HttpTransport::Clock::now() + impl_->timeout;

  Url url = request.url;
  bool post = true;
  std::string referer;
  auto failed = [](const Url& at, const std::string& cause) {
    return failure("Post " + quoted(at.redacted()) + ": " + cause);
  };

  for (int requests = 1;; ++requests) {
    if (std::optional<std::string> cause = unsendableCause(url)) return failed(url, *cause);
    // The trip borrows url and the request's body, so both must stay unchanged until roundTrip
    // returns.
    RoundTripRequest trip{&url, post, post ? std::string_view(request.body) : std::string_view(),
                          requestHeaders(url, post, request.body.size(), referer)};
    RoundTripResult result = impl_->transport->roundTrip(trip, deadline, cancel);
    if (result.outcome != RoundTripResult::Outcome::kAnswered) {
      return failed(url, causeOf(result));
    }
    // A redirect status without a Location header is handed back as the final answer.
    if (!isRedirect(result.status) || !result.location) {
      return HttpResponse{result.status, std::move(result.body), result.bodyComplete};
    }
    Result<Url> next = resolveUrl(url, *result.location);
    if (!next) {
      return failed(
          url, "failed to parse Location header " + quoted(*result.location) + ": " + next.error());
    }
    // Nine redirects can be followed; if the tenth request is answered with another one, the chain
    // ends here.
    if (requests == kMaxRequests) {
      return failed(*next, "stopped after " + std::to_string(kMaxRequests) + " redirects");
    }
    // Once the request is a GET it stays one: a 307 after a 302 does not bring the body back.
    post = post && keepsMethod(result.status);
    // Needs the old url, so it must come before the move below.
    referer = refererFor(url, *next);
    url = std::move(next.value());
  }
}

}  // namespace quellmor
