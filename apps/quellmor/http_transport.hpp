#pragma once

// The seam between the platform-free exchange (request building, redirects,
// the overall time limit, failure texts) and the platform's HTTP library,
// which makes exactly one request and reads exactly one answer per call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quellmor/cancellation.hpp"
#include "quellmor/result.hpp"
#include "quellmor/url.hpp"

namespace quellmor {

// A control center that is broken or hostile must not be able to exhaust a
// small node's memory with an endless answer. A real answer is a few hundred
// bytes; even thousands of commands fit in well under this.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// Appends a piece of the decoded body, up to kMaxBodyBytes; false when the
// piece did not fit, which ends the body. The buffer grows with what has
// arrived, never beyond the cap.
bool appendBodyPiece(std::string& body, std::string_view piece);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct RoundTripRequest {
  // Absolute, "http" or "https", with an ASCII host; its user information
  // is already in the headers and not for the library to use.
  const Url* url = nullptr;
  bool post = true;       // false: a GET without body
  std::string_view body;  // sent only with a POST
  // Every header in wire order, "Host" included; the library adds none of its
  // own.
  HttpHeaders headers;
};

struct RoundTripResult {
  enum class Outcome {
    kAnswered,   // a final status arrived; the body may have broken off
    kFailed,     // no status: `error` holds the library's cause
    kTimedOut,   // no status before the deadline
    kCancelled,  // no status before the cancellation
  };
  Outcome outcome = Outcome::kFailed;
  std::string error;
  long status = 0;
  std::optional<std::string> location;  // the first "Location" value, when not empty
  std::string body;                     // decoded, at most kMaxBodyBytes
  bool bodyComplete = true;
};

// One transport per client, holding that client's open connections.
class HttpTransport {
public:
  using Clock = std::chrono::steady_clock;

  virtual ~HttpTransport() = default;

  // One request and its answer. Gives up at `deadline` (none when empty) or
  // when `cancel` fires; if the status has already arrived by then, returns it
  // with the body read so far.
  virtual RoundTripResult roundTrip(const RoundTripRequest& request,
                                    std::optional<Clock::time_point> deadline,
                                    const Cancellation* cancel) = 0;
};

std::unique_ptr<HttpTransport> newHttpTransport();

// The library's name and version ("libcurl/7.88.1"), for "User-Agent".
std::string transportIdentification();

// Why a redirect is not followed although its status and "Location" ask for
// it: a 307 or 308 repeats the POST with its body, which carries the node's
// secret, so it never leaves HTTPS for plain HTTP. Nothing when it may be
// followed.
std::optional<std::string> refusedRedirect(long status, const Url& from, const Url& to);

// The "Referer" of a follow-up request: the previous URL without user
// information or fragment; empty when going from HTTPS to plain HTTP.
std::string refererFor(const Url& previous, const Url& next);

}  // namespace quellmor
