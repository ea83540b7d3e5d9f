#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: each test
// scripts the replies, and the server records every request it read. One
// connection at a time, one request per connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace ostrel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SeenHttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;  // in the order sent
  std::string body;

  // The first header of that name, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // True when any header value or the body holds the text.
  bool mentions(std::string_view text) const;
};

struct FakeHttpReply {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Send nothing; keep the connection open until the client closes it or the
  // server ends.
  bool hold = false;
};

FakeHttpReply json_reply(const Json& body, int status = 200, HeaderList headers = {});

class FakeHttpServer {
 public:
  using Handler = std::function<FakeHttpReply(const SeenHttpRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by the path.
  std::string url(std::string_view path = "") const;
  std::vector<SeenHttpRequest> requests() const;
  // Waits until this many requests have been read; false after the limit.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the client closed a held connection; false after the limit.
  bool wait_for_held_close(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  void serve();
  void serve_connection(int fd);
  bool wait_readable(int fd);
  bool wait_writable(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SeenHttpRequest> requests_;
  size_t held_closes_ = 0;
  std::thread thread_;
};

// Answers the replies in order; once they run out, the last one again.
FakeHttpServer::Handler replies_in_order(std::vector<FakeHttpReply> replies);

// A loopback port that refuses connections: bound, never listening, for the
// life of the object (so no other test can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ostrel::test
