/*
 * Exercises WebSocketClient against fake bridge peers on 127.0.0.1. Each test starts the peer's
 * side (accept, redirect, or stay silent) on a std::async thread before calling connect, because
 * connect blocks until the handshake ends. The tests check the upgrade request's headers, text,
 * ping/pong and close traffic, and how read returns on an idle stream or a signalled wake
 * descriptor. They also check the error text for refused, timed-out, non-loopback and
 * over-redirected connects, and that a stop token ends a connect or handshake in progress whatever
 * the silent peer does. Helpers poll a listener and the kernel's TCP table to know when the
 * attempt has reached the stage under test.
 */
#include "net/websocket_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>
#include <thread>

#include "support/fake_mcp_bridge.h"
#include "support/ws_test_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::BridgePeer;
using test::FakeMcpBridge;
using Kind = WebSocketMessage::Kind;

// Builds client options with a fixed user agent, which the handshake test looks for in the
// request, and a handshake limit of 10 s by default; the time-out test passes a short one such as
// 300 ms.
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
  // accept_upgrade runs on its own thread because connect blocks until the peer answers the
  // upgrade; the future yields the peer once the handshake is done.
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
  // 70000 bytes is over 65535, so the frame uses the 64-bit length form and the client must read
  // the longest header before a payload that may span several TCP reads.
  peer->send_text(std::string(70000, 'x'));
  // The first read handles the ping, sends the pong and returns Nothing instead of going on to the
  // queued text; the text comes from the next read.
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

  // The client's close frame carries an empty payload, so no status code is sent.
  ASSERT_TRUE((*client)->send_close().ok());
  auto close = peer->next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, "");

  // Once the peer's close arrives, read reports Closed as a successful result, not as an error.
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

  // An eventfd already written with 1 is readable, so a read given it should return at once
  // instead of waiting out its 60 s; the 30 s bound only catches a read that ignored it.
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
    // Assumes nothing listens on the port this returns, so the connect is refused and the system's
    // error text is expected to pass through.
    const uint16_t port = test::free_loopback_port();
    auto refused = WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/", options());
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("Connection refused"), std::string::npos) << refused.error().text();
  }
  // A peer that takes the connection and never answers.
  {
    FakeMcpBridge bridge;
    auto silent = std::async(std::launch::async, [&] { return bridge.accept_and_stay_silent(); });
    // silent.get() afterwards confirms the peer did accept, so the failure comes from the 300 ms
    // handshake wait and not from the connect.
    auto timed_out = WebSocketClient::connect(url_of(bridge), options(300ms));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(timed_out.error().text().starts_with("timed out")) << timed_out.error().text();
    EXPECT_TRUE(silent.get());
  }
  // Addresses off this machine are never contacted.
  {
    // No bridge is started: the host check must reject the address before any connect, and the
    // error names the loopback rule.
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
      // The first redirect names localhost and another port in a full ws URL. The second gives
      // only a path with a query, which the client applies to the peer it already uses, so the
      // final request line is GET /last?x=1.
      first.accept_and_redirect("ws://localhost:" + std::to_string(second.port()) + "/next");
      second.accept_and_redirect("/last?x=1");
      // The peers are served in order on one thread, matching the order of the client's
      // connections.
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
    // redirected.get() below confirms the peer sent the redirect, so the refusal comes from
    // checking the target's host.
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
      // Four redirects: the client follows three and must fail on the fourth without opening
      // another connection, which connection_waiting(0ms) checks afterwards.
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

// A socket listening on 127.0.0.1 that nobody accepts from.
struct UnservedListener {
  // Binding port 0 lets the system pick one; getsockname reads it back into address, so port holds
  // the real number.
  explicit UnservedListener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port = ntohs(address.sin_port);
  }
  ~UnservedListener() { ::close(fd); }
  // A connection the system completed waits to be accepted.
  bool connection_queued() const {
    // A zero timeout makes poll only look: POLLIN on a listening socket means a completed
    // connection sits in the accept queue.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  int fd = -1;
  uint16_t port = 0;
};

// Whether a connect to 127.0.0.1:port waits for the peer's answer to its SYN.
bool connect_pending_to(uint16_t port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    // The columns are separated by whitespace: slot number, local address, remote address, then
    // the state in hex.
    fields >> slot >> from >> to >> state;
    if (to == remote && state == "02") return true;  // SYN_SENT
  }
  return false;
}

// Returns true as soon as condition holds, checking every 5 ms; it returns false only when a check
// made after the deadline fails.
bool holds_within(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The three ways a peer can leave a connect attempt waiting, one test instance each.
enum class SilentPeer { accepts, never_accepts, backlog_full };

class WebSocketClientStop : public ::testing::TestWithParam<SilentPeer> {};

// The program's end gives up a connect or handshake in progress at once,
// whatever the peer does: it takes the connection and never answers, it never
// accepts it, or its backlog is full and the connect itself is still waiting.
TEST_P(WebSocketClientStop, EndsAConnectOrHandshakeInProgress) {
  const SilentPeer peer = GetParam();
  std::optional<FakeMcpBridge> bridge;
  std::optional<UnservedListener> listener;
  // The socket that fills the backlog; it stays -1 when no filler is needed, and CloseFiller skips
  // it then.
  int filler = -1;
  uint16_t port = 0;
  if (peer == SilentPeer::accepts) {
    bridge.emplace();
    port = bridge->port();
  } else {
    // A backlog of 0 holds one connection; the next connect gets no answer.
    listener.emplace(peer == SilentPeer::backlog_full ? 0 : 16);
    port = listener->port;
    if (peer == SilentPeer::backlog_full) {
      // The filler takes the one backlog slot; waiting until it is queued makes sure the test's
      // own connect is the one left without an answer.
      filler = test::connect_loopback(port);
      ASSERT_GE(filler, 0);
      ASSERT_TRUE(holds_within([&] { return listener->connection_queued(); }));
    }
  }
  // Closes the filler on every exit from the test, including a failed ASSERT that returns early.
  struct CloseFiller {
    int fd;
    ~CloseFiller() {
      if (fd >= 0) ::close(fd);
    }
  } close_filler{filler};

  std::stop_source stop;
  // Far longer than the test waits: only the stop can end the attempt.
  WebSocketClientOptions o = options(60s);
  o.stop = stop.get_token();
  // The attempt runs on its own thread, so this thread can bring the peer to its silent stage and
  // then request the stop.
  auto attempt = std::async(std::launch::async,
                            [&] { return WebSocketClient::connect("ws://127.0.0.1:" + std::to_string(port) + "/", o); });
  // Each case waits until the attempt has reached the stage under test: the handshake sent to a
  // silent bridge, the connection queued but not accepted, or the SYN unanswered in SYN_SENT.
  switch (peer) {
    case SilentPeer::accepts:
      ASSERT_TRUE(bridge->accept_and_stay_silent(20s));
      break;
    case SilentPeer::never_accepts:
      ASSERT_TRUE(holds_within([&] { return listener->connection_queued(); }));
      break;
    case SilentPeer::backlog_full:
      ASSERT_TRUE(holds_within([&] { return connect_pending_to(port); }));
      break;
  }
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  // The goal is well under a second; the bound only allows for a loaded machine.
  ASSERT_EQ(attempt.wait_for(5s), std::future_status::ready) << "the attempt waited for its time to run out";
  // Measured from the stop request, not from the start, so only the reaction to the stop counts.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  std::printf("[ measured ] given up %lld ms after the stop\n", static_cast<long long>(took.count()));
  auto connected = attempt.get();
  ASSERT_FALSE(connected.ok());
  // A stop must be reported as ErrorKind::stopped, apart from a time-out.
  EXPECT_TRUE(connected.error().is(ErrorKind::stopped)) << connected.error().text();
}

// The empty prefix and the name function give each instance a readable suffix such as
// PeerNeverAccepts.
INSTANTIATE_TEST_SUITE_P(, WebSocketClientStop,
                         ::testing::Values(SilentPeer::accepts, SilentPeer::never_accepts, SilentPeer::backlog_full),
                         [](const ::testing::TestParamInfo<SilentPeer>& info) {
                           switch (info.param) {
                             case SilentPeer::accepts:
                               return "PeerAcceptsAndNeverAnswers";
                             case SilentPeer::never_accepts:
                               return "PeerNeverAccepts";
                             case SilentPeer::backlog_full:
                               return "PeersBacklogIsFull";
                           }
                           return "?";
                         });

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
