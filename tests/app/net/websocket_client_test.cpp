#include "net/websocket_client.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>

#include "support/fake_mcp_bridge.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::BridgePeer;
using test::FakeMcpBridge;
using Kind = WebSocketMessage::Kind;

WebSocketClientOptions options(std::chrono::milliseconds limit = 10s) {
  WebSocketClientOptions o;
  o.user_agent = "TestAgent/1 (c++)";
  o.handshake_limit = limit;
  return o;
}

std::string url_of(const FakeMcpBridge& bridge, std::string_view path = "/") {
  return "ws://127.0.0.1:" + std::to_string(bridge.port()) + std::string(path);
}

TEST(WebSocketClient, HandshakeHeadersAndMessagesBothWays) {
  FakeMcpBridge bridge;
  auto accepted = std::async(std::launch::async, [&] { return bridge.accept_upgrade(); });
  auto client = WebSocketClient::connect(url_of(bridge), options());
  ASSERT_TRUE(client.ok()) << client.error().text();
  std::unique_ptr<BridgePeer> peer = accepted.get();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->request_head().starts_with("GET / HTTP/1.1\r\n")) << peer->request_head();
  EXPECT_EQ(peer->header("User-Agent"), "TestAgent/1 (c++)");
  EXPECT_EQ(peer->header("Host"), "127.0.0.1:" + std::to_string(bridge.port()));
  EXPECT_EQ((*client)->peer_port(), bridge.port());

  ASSERT_TRUE((*client)->send_text(R"({"type":"hello"})").ok());
  EXPECT_EQ(peer->next_json(), Json({{"type", "hello"}}));

  // Nothing waiting: the read comes back empty and the stream stays usable.
  auto idle = (*client)->read(20ms);
  ASSERT_TRUE(idle.ok()) << idle.error().text();
  EXPECT_EQ(idle->kind, Kind::Nothing);

  // A ping is answered with its payload; the message after it is read whole.
  peer->send_frame(0x9, "beat");
  peer->send_text(std::string(70000, 'x'));
  auto ping = (*client)->read(10s);
  ASSERT_TRUE(ping.ok()) << ping.error().text();
  EXPECT_EQ(ping->kind, Kind::Nothing);
  auto pong = peer->next_frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xA);
  EXPECT_EQ(pong->payload, "beat");
  auto text = (*client)->read(10s);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(text->kind, Kind::Text);
  EXPECT_EQ(text->data.size(), 70000u);

  ASSERT_TRUE((*client)->send_close().ok());
  auto close = peer->next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, "");

  peer->send_close();
  auto closed = (*client)->read(10s);
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  EXPECT_EQ(closed->kind, Kind::Closed);
}

TEST(WebSocketClient, AWakeDescriptorEndsTheWaitEarly) {
  FakeMcpBridge bridge;
  auto accepted = std::async(std::launch::async, [&] { return bridge.accept_upgrade(); });
  auto client = WebSocketClient::connect(url_of(bridge), options());
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto peer = accepted.get();

  const int wake = ::eventfd(0, EFD_CLOEXEC);
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto started = std::chrono::steady_clock::now();
  auto woken = (*client)->read(60s, wake);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(woken.ok()) << woken.error().text();
  EXPECT_EQ(woken->kind, Kind::Nothing);
  ::close(wake);
}

TEST(WebSocketClient, ConnectFailures) {
  // Nothing listens: the system's own words.
  {
    const uint16_t port = test::free_loopback_port();
    auto refused = WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();
  }
  // A peer that takes the connection and never answers.
  {
    FakeMcpBridge bridge;
    auto silent = std::async(std::launch::async, [&] { return bridge.accept_and_stay_silent(); });
    auto timed_out = WebSocketClient::connect(url_of(bridge), options(300ms));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(timed_out.error().text().starts_with("timed out")) << timed_out.error().text();
    EXPECT_TRUE(silent.get());
  }
  // Addresses off this machine are never contacted.
  {
    auto remote = WebSocketClient::connect("ws://192.0.2.1:50888/", options());
    ASSERT_FALSE(remote.ok());
    EXPECT_NE(remote.error().text().find("only loopback addresses"), std::string::npos) << remote.error().text();
  }
}

TEST(WebSocketClient, RedirectsAreFollowedOnlyToLoopbackAndAtMostThreeTimes) {
  // To another loopback port, then to a path on the same peer.
  {
    FakeMcpBridge first;
    FakeMcpBridge second;
    auto peers = std::async(std::launch::async, [&] {
      first.accept_and_redirect("ws://localhost:" + std::to_string(second.port()) + "/next");
      second.accept_and_redirect("/last?x=1");
      return second.accept_upgrade();
    });
    auto client = WebSocketClient::connect(url_of(first), options());
    ASSERT_TRUE(client.ok()) << client.error().text();
    auto peer = peers.get();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(peer->request_head().starts_with("GET /last?x=1 HTTP/1.1\r\n")) << peer->request_head();
    EXPECT_EQ((*client)->peer_port(), second.port());
  }
  // Off the machine: refused before any contact.
  {
    FakeMcpBridge bridge;
    auto redirected = std::async(std::launch::async, [&] { return bridge.accept_and_redirect("ws://192.0.2.7:80/"); });
    auto client = WebSocketClient::connect(url_of(bridge), options());
    ASSERT_FALSE(client.ok());
    EXPECT_TRUE(client.error().text().starts_with("redirect refused: only loopback addresses")) << client.error().text();
    EXPECT_TRUE(redirected.get());
  }
  // A fourth redirect is a failure.
  {
    FakeMcpBridge bridge;
    auto redirects = std::async(std::launch::async, [&] {
      for (int i = 0; i < 4; ++i) {
        if (!bridge.accept_and_redirect("/again")) return false;
      }
      return true;
    });
    auto client = WebSocketClient::connect(url_of(bridge), options());
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().text().find("too many redirects"), std::string::npos) << client.error().text();
    EXPECT_TRUE(redirects.get());
    EXPECT_FALSE(bridge.connection_waiting(0ms));
  }
}

TEST(WebSocketClient, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "0.0.0.0", "128.0.0.1", "localhost.example.com", "127.0.0.1.example.com", "::",
                           "[::2]", "", "127.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

}  // namespace
}  // namespace ostrel
