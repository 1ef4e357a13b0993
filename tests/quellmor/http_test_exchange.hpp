#pragma once

// The client's side of the HTTP tests: one request body, a generous limit,
// and the calls that post it.

#include <chrono>
#include <string>
#include <string_view>

#include "http_test_server.hpp"
#include "quellmor/cancellation.hpp"
#include "quellmor/http.hpp"

namespace quellmor::testing {

inline constexpr std::chrono::seconds kTestLimit{10};
inline const std::string kTestBody = R"({"node_id":"n-17"})";

inline Reply ok(std::string_view body = "done") {
  return Reply{answer(200, body)};
}

inline Result<HttpResponse> postTo(HttpClient& client, const std::string& url,
                                   const Cancellation* cancel = nullptr) {
  Result<HttpRequest> request = newPostRequest(url, kTestBody);
  if (!request) return failure(request.error());
  return client.post(*request, cancel);
}

inline Result<HttpResponse> postOnce(const std::string& url,
                                     std::chrono::nanoseconds limit = kTestLimit) {
  HttpClient client(limit);
  return postTo(client, url);
}

}  // namespace quellmor::testing
