#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quellmor/http.hpp"
#include "quellmor/http_transport.hpp"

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

// The build (version, commits since it, commit) and the libraries that speak
// for it: what the control center needs to tell which build a node runs.
std::string userAgent() {
  return std::string("quellmor/") + QUELLMOR_BUILD_IDENTITY + " " + transportIdentification();
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t chunk = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < chunk ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= chunk ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

// User information in the URL is sent as basic credentials, as browsers and
// Go's client do.
std::string basicCredentials(const std::string& userinfo) {
  const std::size_t colon = userinfo.find(':');
  const std::string user = percentDecode(std::string_view(userinfo).substr(0, colon));
  const std::string password =
      colon == std::string::npos ? "" : percentDecode(std::string_view(userinfo).substr(colon + 1));
  return "Basic " + base64(user + ":" + password);
}

HttpHeaders requestHeaders(const Url& wireUrl, bool post, std::size_t bodyLength,
                           const std::string& referer) {
  HttpHeaders headers;
  headers.emplace_back("Host", wireUrl.hostPort());
  headers.emplace_back("User-Agent", userAgent());
  if (post) headers.emplace_back("Content-Length", std::to_string(bodyLength));
  if (!wireUrl.userinfo.empty()) {
    headers.emplace_back("Authorization", basicCredentials(wireUrl.userinfo));
  }
  if (post) headers.emplace_back("Content-Type", "application/json");
  if (!referer.empty()) headers.emplace_back("Referer", referer);
  headers.emplace_back("Accept-Encoding", "gzip");
  return headers;
}

// Causes found before anything is sent, worded as callers of Go's net/http
// know them.
std::optional<std::string> unsendableCause(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return "unsupported protocol scheme " + quotedBytes(url.scheme);
  }
  if (!url.hasAuthority || url.host.empty()) return std::string("http: no Host in request URL");
  if (!url.portNumber()) return "dial tcp: address " + url.port + ": invalid port";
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

std::optional<std::string> refusedRedirect(long status, const Url& from, const Url& to) {
  if (!keepsMethod(status) || from.scheme != "https" || to.scheme != "http") return std::nullopt;
  return "redirect " + std::to_string(status) + " to " + quotedBytes(to.redacted()) +
         " refused: it would send the request body again without TLS";
}

bool appendBodyPiece(std::string& body, std::string_view piece) {
  const std::size_t room = kMaxBodyBytes - body.size();
  const std::size_t taken = std::min(piece.size(), room);
  if (body.size() + taken > body.capacity()) {
    // Doubling, as a string would, but a body close to the cap gets exactly
    // the cap rather than twice as much.
    body.reserve(std::min(kMaxBodyBytes, std::max(body.size() + taken, 2 * body.capacity())));
  }
  body.append(piece.substr(0, taken));
  return taken == piece.size();
}

std::string refererFor(const Url& previous, const Url& next) {
  if (previous.scheme == "https" && next.scheme == "http") return {};
  Url shown = previous;
  shown.userinfo.clear();
  shown.fragment.clear();
  return shown.toString();
}

Result<HttpRequest> newPostRequest(std::string_view url, std::string body) {
  Result<Url> parsed = parseUrl(url);
  if (!parsed) return failure(parsed.error());
  return HttpRequest{std::move(parsed.value()), std::move(body)};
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
  if (impl_->timeout.count() > 0) {
    deadline = deadlineAfter(HttpTransport::Clock::now(), impl_->timeout);
  }

  Url url = request.url;
  bool post = true;
  std::string referer;
  auto failed = [](const Url& at, const std::string& cause) {
    return failure("Post " + quotedBytes(at.redacted()) + ": " + cause);
  };

  for (int requests = 1;; ++requests) {
    if (std::optional<std::string> cause = unsendableCause(url)) return failed(url, *cause);
    Url wireUrl = url;
    Result<std::string> host = asciiHostName(url.host);
    if (!host) return failed(url, host.error());
    wireUrl.host = std::move(host.value());
    RoundTripRequest trip{&wireUrl, post,
                          post ? std::string_view(request.body) : std::string_view(),
                          requestHeaders(wireUrl, post, request.body.size(), referer)};
    RoundTripResult result = impl_->transport->roundTrip(trip, deadline, cancel);
    if (result.outcome != RoundTripResult::Outcome::kAnswered) {
      return failed(url, causeOf(result));
    }
    if (!isRedirect(result.status) || !result.location) {
      return HttpResponse{result.status, std::move(result.body), result.bodyComplete};
    }
    Result<Url> next = resolveUrl(url, *result.location);
    if (!next) {
      return failed(url, "failed to parse Location header " + quotedBytes(*result.location) + ": " +
                             next.error());
    }
    if (std::optional<std::string> refusal = refusedRedirect(result.status, url, *next)) {
      return failed(url, *refusal);
    }
    if (requests == kMaxRequests) {
      return failed(*next, "stopped after " + std::to_string(kMaxRequests) + " redirects");
    }
    post = post && keepsMethod(result.status);
    referer = refererFor(url, *next);
    url = std::move(next.value());
  }
}

}  // namespace quellmor
