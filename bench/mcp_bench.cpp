// The MCP bridge link with a fake bridge on a real loopback connection: the
// round trip of a "tool_call" of "run_status", from the bridge sending it to
// the bridge holding its "tool_result" (goal: a median under 5 ms).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "config/settings_load.h"
#include "datafiles/folders.h"
#include "links/mcp/mcp_link.h"
#include "shared/shared_state.h"
#include "support/fake_mcp_bridge.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The link's loop, connected to a fake bridge named in a private settings.json.
class LinkedBridge {
 public:
  LinkedBridge() {
    const std::filesystem::path dir = resolve_home_dir();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json") << Json{{"mcpBridgePort", bridge_.port()}}.dump();
    state_ = std::make_shared<SharedState>(load_settings_at_start());
    for (int i = 0; i < 100; ++i) append_log(*state_, "info", "a log line of the kind a run writes, number " + std::to_string(i));
    McpLinkHooks hooks;
    hooks.keep_running = [this] { return running_.load(); };
    link_ = std::thread([this, hooks] { run_mcp_link(state_, hooks); });
    peer_ = bridge_.accept_upgrade(10s);
    if (peer_ && !peer_->next_of_type("hello")) peer_.reset();
  }
  ~LinkedBridge() {
    running_ = false;
    state_->settings.lock()->mcpBridgeEnabled = false;
    link_.join();
  }

  test::BridgePeer* peer() { return peer_.get(); }

 private:
  test::TempHome home_;
  test::FakeMcpBridge bridge_;
  std::shared_ptr<SharedState> state_;
  std::atomic<bool> running_{true};
  std::thread link_;
  std::unique_ptr<test::BridgePeer> peer_;
};

void BM_McpRunStatusRoundTrip(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  LinkedBridge linked;
  test::BridgePeer* peer = linked.peer();
  if (peer == nullptr) {
    state.SkipWithError("the link did not connect");
    return;
  }
  uint64_t id = 0;
  for (auto _ : state) {
    const Json call{{"type", "tool_call"}, {"id", ++id}, {"tool", "run_status"}, {"args", {{"lines", 20}}},
                    {"clientName", "bench"}};
    const auto sent = Clock::now();
    peer->send_json(call);
    auto result = peer->next_of_type("tool_result");
    if (!result || (*result)["id"] != id) {
      state.SkipWithError("no tool_result for the call");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
  }
}
BENCHMARK(BM_McpRunStatusRoundTrip)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
