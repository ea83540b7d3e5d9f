#include "net/https_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "config/product.h"

namespace ostrel {

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  const std::string wanted = ascii_lower(name);
  for (const auto& h : headers) {
    if (ascii_lower(h.name) == wanted) return std::string_view(h.value);
  }
  return std::nullopt;
}

namespace {

// How often the transfer wakes to look at the cancel check while it waits.
constexpr long kCancelPollMs = 50;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
  std::string text() const { return scheme + "://" + host + ":" + port; }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

std::optional<Origin> origin_of(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii_lower(*scheme), ascii_lower(*host), *port};
}

// Where a Location header leads, read against the URL that answered with it.
std::optional<Origin> redirect_origin(std::string_view base, std::string_view location) {
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(base).c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return origin_of(url.get());
}

std::optional<Origin> origin_of_url(const std::string& text) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return origin_of(url.get());
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the callbacks gather during one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const HttpPostRequest* request = nullptr;
  std::optional<Origin> first_origin;

  HttpResponse response;  // of the latest response; reset at each status line
  bool headers_done = false;
  bool cancelled = false;
  std::optional<std::string> refused_redirect;  // the description, once refused
};

// A redirect is followed only within the first URL's origin, so the key
// headers never reach another server. The check runs when the redirect's
// headers are complete, before libcurl opens the next connection.
bool redirect_allowed(Transfer& t) {
  const long status = t.response.status;
  if (status < 300 || status > 399 || status == 304) return true;
  auto location = t.response.header("Location");
  if (!location || location->empty()) return true;
  char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  auto target = redirect_origin(effective ? effective : t.request->url, *location);
  if (target && t.first_origin && *target == *t.first_origin) return true;
  t.refused_redirect = "redirect to " + (target ? target->text() : std::string("an unreadable location")) +
                       " refused: redirects are followed only to the same scheme, host and port";
  return false;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 100 Continue or a followed redirect).
    t.response = HttpResponse{};
    t.headers_done = false;
    const size_t blank = line.find(' ');
    if (blank != std::string_view::npos) {
      long status = 0;
      for (size_t i = blank + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t.response.status = status;
    }
    return n;
  }
  if (trim_blanks(line).empty()) {
    t.headers_done = true;
    return redirect_allowed(t) ? n : 0;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.push_back(
        HttpHeader{std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.response.body_over_cap) return 0;
  if (t.response.body.size() + n > t.request->max_body_bytes) {
    t.response.body_over_cap = true;
    std::string().swap(t.response.body);
    return 0;  // stops the transfer: nothing past the cap is read
  }
  t.response.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.request->cancelled && t.request->cancelled()) {
    t.cancelled = true;
    return 1;
  }
  return 0;
}

// Sets the transfer's options in order; the first that libcurl refuses stops
// the rest and is named in `failure`, so no request goes out half set up.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <class Value>
  EasyOptions& set(CURLoption option, Value value) {
    if (failure) return *this;
    const CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK) {
      const curl_easyoption* known = curl_easy_option_by_id(option);
      const std::string name = known != nullptr ? "CURLOPT_" + std::string(known->name)
                                                : "option " + std::to_string(static_cast<int>(option));
      failure = "cannot set " + name + ": " + curl_easy_strerror(code);
    }
    return *this;
  }

  std::optional<std::string> failure;

 private:
  CURL* easy_;
};

std::string header_line(const HttpHeader& h) {
  // "Name;" is libcurl's way of sending a header with an empty value.
  return h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
}

}  // namespace

HttpOutcome http_post(const HttpPostRequest& request) {
  init_curl_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return HttpFailure{HttpFailureKind::Transport, "cannot start the HTTP client"};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& h : request.headers) add_header(header_line(h));
  add_header("Expect:");  // no 100-continue round trip before the body

  Transfer t;
  t.easy = easy.get();
  t.request = &request;
  t.first_origin = origin_of_url(request.url);
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string user_agent = "Ostrel-RPA-Desktop/" + std::string(kAppVersion);

  CURL* h = easy.get();
  EasyOptions options(h);
  options.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_POST, 1L)
      .set(CURLOPT_POSTFIELDS, request.body.data())
      .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_USERAGENT, user_agent.c_str())
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()))
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, request.max_redirects)
      .set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer))
      .set(CURLOPT_HEADERFUNCTION, on_header)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, on_body)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, on_progress)
      .set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (options.failure) return HttpFailure{HttpFailureKind::Transport, *options.failure};

  // Driven through the multi interface so that the progress callback (and so
  // the cancel check) runs every kCancelPollMs even while nothing arrives;
  // curl_easy_perform would wait up to a second between calls.
  curl_multi_add_handle(multi.get(), h);
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi.get(), &running);
  while (mc == CURLM_OK && running > 0) {
    mc = curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
    if (mc == CURLM_OK) mc = curl_multi_perform(multi.get(), &running);
  }
  CURLcode code = CURLE_OK;
  if (mc != CURLM_OK) {
    code = CURLE_FAILED_INIT;
    std::snprintf(error_buffer, sizeof error_buffer, "%s", curl_multi_strerror(mc));
  } else {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  if (t.refused_redirect) return HttpFailure{HttpFailureKind::RedirectRefused, *t.refused_redirect};
  if (t.cancelled) return HttpFailure{HttpFailureKind::Cancelled, std::string(kHttpCancelledText)};
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) t.response.status = status;
    return std::move(t.response);
  }
  // An error status whose body could not be read in full still answers with
  // its status; the body then counts as empty.
  if (t.headers_done && t.response.status >= 400) {
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.response.body_over_cap) {
    return HttpFailure{HttpFailureKind::Transport,
                       "the response body is larger than " + std::to_string(request.max_body_bytes) + " bytes"};
  }
  std::string description = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  return HttpFailure{HttpFailureKind::Transport, std::move(description)};
}

}  // namespace ostrel
