#include "net/websocket_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "net/websocket_server.h"
#include "support/ws_test_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::WsTestClient;
using Kind = WebSocketMessage::Kind;

// A server-side connection and a raw test client joined over 127.0.0.1.
struct Pair {
  // The client's socket takes in at most about `receive_buffer` bytes, when given.
  explicit Pair(std::optional<int> receive_buffer = std::nullopt) {
    auto opened = LoopbackListener::open(0, 4);
    EXPECT_TRUE(opened.ok());
    listener = std::make_unique<LoopbackListener>(std::move(opened.value()));
    client = std::make_unique<WsTestClient>(test::connect_loopback(listener->port(), receive_buffer));
    auto accepted = listener->accept_within(10s);
    EXPECT_TRUE(accepted.fd.has_value()) << accepted.error;
    server = std::make_unique<WebSocketConnection>(accepted.fd.value_or(-1));
  }

  // Both sides of the handshake; the server's result.
  Result<WebSocketRequest> handshake(const std::optional<std::string>& origin) {
    auto server_side = std::async(std::launch::async, [this] { return server->accept_handshake(150ms); });
    EXPECT_TRUE(client->handshake(origin).ok());
    return server_side.get();
  }

  std::unique_ptr<LoopbackListener> listener;
  std::unique_ptr<WsTestClient> client;
  std::unique_ptr<WebSocketConnection> server;
};

TEST(WebSocketConnection, HandshakeRecordsTheVisibleOrigin) {
  struct Case {
    std::optional<std::string> sent;
    std::string recorded;
  };
  const Case cases[] = {
      {"moz-extension://abc", "moz-extension://abc"},
      {"chrome-extension://x/\tz y", "chrome-extension://x/\tz y"},
      {std::nullopt, ""},
      {"chrome-extension://caf\xc3\xa9", ""},
      // Control bytes make the value unreadable, never the request.
      {"http://x\x01", ""},
      {"http://\x7f", ""},
      {"moz-extension://a\r\n \x02" "folded", ""},
      {"moz-extension://a\r\n\tfolded", "moz-extension://a folded"},
  };
  for (const Case& c : cases) {
    Pair pair;
    auto request = pair.handshake(c.sent);
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(request->origin, c.recorded) << c.sent.value_or("(none)");
  }
}

TEST(WebSocketConnection, ReadsEachMessageAndWaitsInBetween) {
  Pair pair;
  ASSERT_TRUE(pair.handshake("moz-extension://a").ok());

  // Nothing sent yet: the read ends after its wait and the stream stays usable.
  auto idle = pair.server->read(20ms);
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_EQ(idle->kind, Kind::Nothing);

  // Two messages in one TCP write, a ping between them, and a message in two
  // fragments: each read returns one, none waits behind another.
  pair.client->send_text("first");
  pair.client->send_frame(0x9, "beat");
  pair.client->send_text("second");
  pair.client->send_frame(0x1, "frag", false);
  pair.client->send_frame(0x0, "ment");
  pair.client->send_frame(0x2, "bin");
  // Both longer length forms, back to back.
  const std::string medium(300, 'm');
  const std::string large(70000, 'L');
  pair.client->send_text(medium);
  pair.client->send_text(large);
  pair.client->send_text("after");

  auto first = pair.server->read(1s);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->kind, Kind::Text);
  EXPECT_EQ(first->data, "first");
  auto ping = pair.server->read(1s);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(ping->kind, Kind::Nothing);
  auto second = pair.server->read(1s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->data, "second");
  auto joined = pair.server->read(1s);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->data, "fragment");
  auto binary = pair.server->read(1s);
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->kind, Kind::Binary);
  for (const std::string* expected : {&medium, &large}) {
    auto long_one = pair.server->read(1s);
    ASSERT_TRUE(long_one.ok()) << long_one.error().text();
    EXPECT_EQ(long_one->data, *expected);
  }
  auto after = pair.server->read(1s);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->data, "after");

  auto pong = pair.client->next_frame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "beat");

  ASSERT_TRUE(pair.server->send_text(R"({"type":"x"})").ok());
  auto text = pair.client->next_frame();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->opcode, 0x1);
  EXPECT_EQ(text->payload, R"({"type":"x"})");

  pair.client->send_frame(0x8, "");
  auto closed = pair.server->read(1s);
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->kind, Kind::Closed);
}

TEST(WebSocketConnection, CloseFrameHasNoStatusCode) {
  Pair pair;
  ASSERT_TRUE(pair.handshake(std::nullopt).ok());
  ASSERT_TRUE(pair.server->send_close().ok());
  auto frame = pair.client->next_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->opcode, 0x8);
  EXPECT_EQ(frame->payload, "");
}

TEST(WebSocketConnection, ReadErrorWhenThePeerDropsTheConnection) {
  Pair pair;
  ASSERT_TRUE(pair.handshake(std::nullopt).ok());
  pair.client->drop();
  auto read = pair.server->read(1s);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.error().text().empty());
}

// A peer that stops reading cannot hold a writer past its write limit.
TEST(WebSocketConnection, AWriteThePeerNeverTakesGivesUp) {
  Pair pair;
  ASSERT_TRUE(pair.handshake(std::nullopt).ok());
  pair.server->set_write_limit(100ms);
  auto writing = std::async(std::launch::async, [&] {
    const std::string chunk(1 << 20, 'w');
    Status sent;
    for (int i = 0; i < 256 && sent.ok(); ++i) sent = pair.server->send_text(chunk);
    return sent;
  });
  const bool gave_up = writing.wait_for(20s) == std::future_status::ready;
  pair.client->drop();  // lets a writer that still waits go
  ASSERT_TRUE(gave_up);
  const Status sent = writing.get();
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().text().find("timed out"), std::string::npos) << sent.error().text();
}

// A peer that sends Pings and reads nothing leaves a Pong stuck once the
// buffers are full. The library takes its stream for failed after that Pong,
// and the Pong may have gone out in part: the read that sent it fails with
// the write limit's time-out, and the connection ends there.
TEST(WebSocketConnection, APongThePeerNeverTakesEndsTheConnection) {
  Pair pair(1);  // raised to the smallest buffer the system allows
  ASSERT_TRUE(pair.handshake(std::nullopt).ok());
  pair.server->set_write_limit(100ms);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto reading = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    while (std::chrono::steady_clock::now() < deadline) {
      auto read = pair.server->read(50ms);
      if (!read) return read.error().text();
    }
    return std::nullopt;
  });

  // Whole masked Pings of 125 bytes (the zero mask leaves them as they are),
  // never blocking, until the server gives up.
  std::string ping = {static_cast<char>(0x89), static_cast<char>(0x80 | 125), 0, 0, 0, 0};
  ping += std::string(125, 'p');
  const int fd = pair.client->fd();
  size_t offset = 0;
  while (reading.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::send(fd, ping.data() + offset, ping.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      offset = (offset + static_cast<size_t>(n)) % ping.size();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
    } else if (n < 0 && errno != EINTR) {
      break;  // the server has closed the connection
    }
  }
  const std::optional<std::string> ended = reading.get();
  ASSERT_TRUE(ended) << "the server read on for 20 s";
  EXPECT_EQ(*ended, "Connection timed out");
}

TEST(WebSocketConnection, HandshakeFailures) {
  const std::string complete =
      "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    const char* what;
    std::string sent;
    bool then_close;
    bool not_finished;  // the error names the unfinished handshake
  };
  const Case cases[] = {
      {"closed at once", "", true, true},
      {"closed within the request", complete.substr(0, 40), true, true},
      {"paused within the request", complete.substr(0, 40), false, false},
      {"not a WebSocket request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
      {"not HTTP", "hello\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    Pair pair;
    pair.client->send_raw(c.sent);
    if (c.then_close) pair.client->drop();
    auto request = pair.server->accept_handshake(150ms);
    ASSERT_FALSE(request.ok()) << c.what;
    EXPECT_EQ(request.error().text().find("Handshake not finished") != std::string::npos, c.not_finished)
        << c.what << ": " << request.error().text();
  }
}

}  // namespace
}  // namespace ostrel
