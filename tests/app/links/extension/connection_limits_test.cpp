// How many connections the extension endpoint takes on, and what it does
// with the rest, under the usual soft limit of 1,024 open files: floods of
// connections (each a thread and six descriptors once taken on) from another
// user's process and from this user's own, and connections whose descriptors
// or whose owner's check cannot be had.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/net/descriptor_table.h"
#include "ext_link_fixture.h"
#include "flood_peer.h"
#include "links/extension/connection_gate.h"
#include "net/peer_uid.h"
#include "support/thread_names.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Connections from this address stand for another user's (the peer check's
// seam), so that the test needs no second account.
constexpr const char* kOtherUsersAddress = "127.0.0.2";

struct ConnectionLimitsTest : ExtLinkTest {
  ConnectionLimitsTest() {
    hooks.peer_owner = [](int fd) -> Result<uid_t> {
      OSTREL_TRY_ASSIGN(const uid_t owner, loopback_peer_uid(fd));
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      return std::string(text) == kOtherUsersAddress ? owner + 1 : owner;
    };
  }

  size_t log_count(const std::string& text) {
    auto entries = state->log_entries.lock();
    return static_cast<size_t>(std::count_if(entries->begin(), entries->end(), [&](const LogEntry& entry) {
      return entry.text.find(text) != std::string::npos;
    }));
  }

  // Waits until `count` connections have ended in all (those turned away included).
  bool ended_in_all(int count) { return wait_connections_ended(count); }

  UsualOpenFileLimit limit;
};

constexpr std::string_view kAnotherUser = "extension connection refused: it comes from another user's process";
constexpr std::string_view kTooMany = "extension connection refused: too many connections";

// No number of connections, from any user, ends the program or disturbs a
// run: another user's are turned away before they cost anything, this
// user's beyond the bounds at once, and each cause is logged once for a
// flood, then counted.
TEST_F(ConnectionLimitsTest, FloodsAreTurnedAwayAndTheEndpointGoesOnServing) {
  start_server();
  auto first = admitted();
  first->send_json({{"type", "run_script"}, {"id", "before the floods"}});
  ASSERT_TRUE(wait_until([&] { return state->engine_running.load(); }));
  int flooded = 0;

  // Another user's process: 250 upgrades without a hello.
  {
    FloodPeer flood({link_port(), 250, "upgrade", kOtherUsersAddress, std::nullopt});
    auto report = flood.report();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["upgraded"], 0) << report->dump();
    EXPECT_EQ(refused_with(*report, "403"), 250) << report->dump();
    flooded += 250;
    // None of them got a thread.
    EXPECT_EQ(threads_named("ext-conn"), 1u);
  }
  EXPECT_EQ(log_count(std::string(kAnotherUser)), 1u);

  // This user's process: 250 upgrades without a hello. The places for
  // connections awaiting their hello fill; the rest are refused at once.
  {
    FloodPeer flood({link_port(), 250, "upgrade", std::nullopt, std::nullopt});
    auto report = flood.report();
    ASSERT_TRUE(report);
    EXPECT_GE((*report)["upgraded"].get<int64_t>(), static_cast<int64_t>(kMaxConnectionsAwaitingHello)) << report->dump();
    EXPECT_GT(refused_with(*report, "503"), 0) << report->dump();
    EXPECT_EQ((*report)["upgraded"].get<int64_t>() + refused_with(*report, "503"), 250) << report->dump();
    flooded += 250;
    // The run started before goes on and reports to its extension.
    state->run.lock()->outcome = RunOutcome::succeeded("");
    state->engine_running = false;
    auto done = first->next_of_type("run_done");
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["id"], "before the floods");
  }
  ASSERT_TRUE(ended_in_all(flooded));
  EXPECT_EQ(log_count(std::string(kTooMany) + " (16 awaiting a hello, 1 admitted)"), 1u);

  // Once they have gone, the next extension gets in.
  auto second = admitted();

  // This user's process: 200 extensions that say hello and ask for a run.
  // The admitted ones fill their places, the rest are refused at once or at
  // their hello.
  {
    FloodPeer flood({link_port(), 200, "hello", std::nullopt, std::nullopt});
    auto report = flood.report();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["admitted"], kMaxAdmittedConnections - 2) << report->dump();
    EXPECT_EQ((*report)["silent"], 0) << report->dump();
    EXPECT_EQ(state->ext_clients.copy().size(), kMaxAdmittedConnections);
    // The endpoint still answers the extensions it holds.
    second->send_json({{"type", "what"}});
    EXPECT_TRUE(second->next_of_type("error"));
    state->engine_running = false;
  }
  flooded += 200;
  ASSERT_TRUE(ended_in_all(flooded));
  EXPECT_EQ(log_count(std::string(kTooMany)), 1u);

  // A minute on, the refusals not logged are counted in one line each.
  shift_clock(kRefusalLogInterval);
  EXPECT_TRUE(wait_for_log("extension connections refused since the last such line: 249 (another user's process)"));
  EXPECT_TRUE(wait_for_log(" (too many connections)"));
  // And the next refusal of a cause is logged anew.
  {
    FloodPeer flood({link_port(), 1, "upgrade", kOtherUsersAddress, std::nullopt});
    ASSERT_TRUE(flood.report());
  }
  EXPECT_EQ(log_count(std::string(kAnotherUser)), 2u);
}

// Connections opened before their requests, more than the endpoint takes at
// once: each that is not upgraded learns why from its status line, one
// beyond the bounds "503", one whose request paused past the handshake's
// limit in the place it was given "408"; none is closed without a word,
// however the requests' coming and the accepts interleave.
TEST_F(ConnectionLimitsTest, EveryRefusedUpgradeOfABurstGetsItsStatusLine) {
  start_server();
  constexpr int kBurst = 40;
  int ended = 0;
  struct Case {
    std::chrono::milliseconds requests_after;
    const char* refused;  // the refusal that must come at least once
  };
  // Sent at once, the first requests keep their places until the hello's
  // deadline, and the rest are beyond the bounds; sent a second late, the
  // first places' requests have paused too long.
  for (const Case& c : {Case{50ms, "503"}, Case{1000ms, "408"}}) {
    SCOPED_TRACE(c.requests_after.count());
    {
      FloodPeer flood({link_port(), kBurst, "upgrade", std::nullopt, std::nullopt}, c.requests_after);
      auto report = flood.report();
      ASSERT_TRUE(report);
      EXPECT_EQ((*report)["closed"], 0) << report->dump();
      EXPECT_EQ((*report)["silent"], 0) << report->dump();
      EXPECT_GT(refused_with(*report, c.refused), 0) << report->dump();
      EXPECT_EQ((*report)["upgraded"].get<int64_t>() + refused_with(*report, "503") + refused_with(*report, "408"),
                kBurst)
          << report->dump();
    }
    ended += kBurst;
    ASSERT_TRUE(ended_in_all(ended));
  }
}

// A connection whose owner cannot be told, or that cannot have its
// descriptors, is turned away with that cause in the log, and the endpoint
// takes the next one once there is room.
TEST_F(ConnectionLimitsTest, AConnectionWithoutItsDescriptorsEndsAloneWithItsCause) {
  start_server();
  struct Case {
    size_t free;  // places in the descriptor table once the connection is accepted
    std::string logged;
  };
  const Case cases[] = {
      // No place to read the kernel's tables: the check fails, and says so.
      {0, "extension connection refused: cannot tell which user it comes from: "
          "/proc/net/tcp: Too many open files (os error 24)"},
      // One, which the check takes and gives back, and which is then all the
      // WebSocket library has for its descriptors.
      {1, "extension connection refused: cannot set up the connection: epoll: Too many open files"},
  };
  int ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // Full before the connection is made: the listener may accept it at once.
    FullDescriptorTable full(c.free + 2);  // one for each end's socket
    {
      const int fd = connect_loopback(link_port());
      ASSERT_GE(fd, 0);
      WsTestClient client(fd);
      client.send_raw(
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
      EXPECT_TRUE(client.wait_closed());
      ASSERT_TRUE(wait_connections_ended(++ended));
    }
    EXPECT_TRUE(log_contains(c.logged));
    EXPECT_FALSE(log_contains("another user"));
  }
  auto next = admitted();
  EXPECT_EQ(state->ext_clients.copy().size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
