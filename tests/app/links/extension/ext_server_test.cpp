#include "links/extension/ext_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "ext_link_fixture.h"
#include "net/websocket_server.h"
#include "support/thread_names.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

TEST(ExtensionLinkPort, BridgePortPlusOneSaturating) {
  EXPECT_EQ(extension_link_port(50888), 50889);
  EXPECT_EQ(extension_link_port(1), 2);
  EXPECT_EQ(extension_link_port(65534), 65535);
  EXPECT_EQ(extension_link_port(65535), 65535);
}

TEST_F(ExtLinkTest, PortChangeMovesTheListenerAndKeepsConnections) {
  start_server();
  const uint16_t old_port = link_port();
  auto kept = admitted();

  const uint16_t new_port = free_loopback_port();
  set_bridge_port(static_cast<uint16_t>(new_port - 1));
  ASSERT_TRUE(wait_for_log("extension endpoint listening on ws://127.0.0.1:" + std::to_string(new_port) + "/"));
  EXPECT_EQ(connect_loopback(old_port), -1);

  auto moved = admitted();
  ASSERT_EQ(state->ext_clients.copy().size(), 2u);
  // Each connection on a thread of its own, named for what it serves.
  EXPECT_GE(threads_named("ext-conn"), 2u);
  // The connection made before the move still answers.
  kept->send_json({{"type", "what"}});
  auto reply = kept->next_of_type("error");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["message"], "unknown message type 'what'");
}

TEST_F(ExtLinkTest, BindFailureIsLoggedAndRetried) {
  auto taken = LoopbackListener::open(0, 1);
  ASSERT_TRUE(taken.ok());
  set_bridge_port(static_cast<uint16_t>(taken->port() - 1));

  // Records the listener's pauses instead of waiting them out.
  class PauseRecorder final : public WaitClock {
   public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override {
      std::lock_guard lock(mutex);
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
  } recorder;
  hooks.clock = &recorder;
  auto& waits = recorder.waits;
  std::thread server([&] {
    hooks.keep_serving = [&] { return !log_contains("extension endpoint listening"); };
    run_ext_server(state, hooks);
  });
  const std::string failure = "extension endpoint: cannot listen on port " + std::to_string(taken->port()) +
                              ": Address already in use (os error 98) (another app instance running?)";
  EXPECT_TRUE(wait_for_log(failure));
  taken = LoopbackListener::open(0, 1);  // frees the port
  server.join();
  EXPECT_TRUE(log_contains("extension endpoint listening on ws://127.0.0.1:" + std::to_string(link_port()) + "/"));
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(waits[0], 5000ms);
  EXPECT_EQ(waits[1], 500ms);
}

TEST_F(ExtLinkTest, RefusedHelloIsLoggedAsTheConnectionsEnd) {
  start_server();
  auto client = connect("https://example.org");
  client->send_json({{"type", "hello"}, {"token", "x"}});
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(wait_for_log("extension connection ended: rejected (origin/token)"));
}

}  // namespace
}  // namespace ostrel::test
