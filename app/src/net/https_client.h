#pragma once
// A small blocking HTTP(S) client for JSON POST requests: one request per
// call on a fresh connection, an overall time-out, a cap on the response body,
// redirects followed only within the first URL's scheme, host and port, and a
// cancel check that can end the transfer while it waits.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Polled from the transfer about every 50 ms; true ends it.
using CancelCheck = std::function<bool()>;

struct HttpPostRequest {
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  std::string body;
  std::chrono::milliseconds timeout{120'000};
  size_t max_body_bytes = 10 * 1024 * 1024;
  long max_redirects = 5;
  CancelCheck cancelled;  // may be empty
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in arrival order
  std::string body;
  // The body went past max_body_bytes; reading stopped there and `body` is empty.
  bool body_over_cap = false;

  // The first header of that name, matched without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailureKind {
  Transport,        // no response: name resolution, connection, TLS, time-out, bad URL
  RedirectRefused,  // a redirect pointed at another scheme, host or port
  Cancelled,        // the cancel check asked to stop
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transport;
  std::string description;
};

// A response of any status, or a failure to get one.
using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

// Text of a cancelled transfer.
inline constexpr std::string_view kHttpCancelledText = "the request was cancelled";

// Sends one POST and waits for the whole answer. A successful response whose
// body goes past the cap fails as Transport; a response of status 400 or more
// keeps its status with an empty body and body_over_cap set. Only http and
// https URLs are fetched.
HttpOutcome http_post(const HttpPostRequest& request);

}  // namespace ostrel
