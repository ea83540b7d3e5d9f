// The MCP bridge link with a fake bridge on a real loopback connection: the
// round trip of a "tool_call" of "run_status", from the bridge sending it to
// the bridge holding its "tool_result" (goal: a median under 5 ms); and the
// whole application under names of megabytes from the bridge.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/window/app_harness.h"
#include "bench_support.h"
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

// Long names from the bridge, in the whole application on a private X
// server: "hello_ok" with a "label", "clientName" and "bridgeVersion" of
// 2 MiB each, then a "tool_call" whose "clientName" is 2 MiB and whose macro
// keeps running. Over 3 s with one admitted extension page: the application's
// CPU use (window included), in percent of one core, the largest "status"
// message the page receives and the bytes of status it receives per second.
uint64_t process_cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  uint64_t user = 0, system = 0;
  // After the name: state (3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return user + system;
}

void BM_McpLongNamesInTheApplication(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  auto display = bench::BenchDisplay::start_or_skip(state, 1280, 800);
  if (!display) return;
  test::TempHome home;
  test::FakeMcpBridge bridge;
  std::filesystem::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";  // no self-test at start
  const std::filesystem::path dir = resolve_home_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json") << Json{{"mcpBridgePort", bridge.port()}}.dump();

  test::AppProcess app({}, {{"OSR_APP_WINDOW", std::nullopt}});
  auto peer = bridge.accept_upgrade(60s);
  if (!peer || !peer->next_of_type("hello", 60s)) {
    state.SkipWithError("the application did not connect to the bridge");
    return;
  }
  const uint16_t link_port = static_cast<uint16_t>(bridge.port() + 1);
  std::unique_ptr<test::WsTestClient> page;
  for (const auto give_up = Clock::now() + 60s; !page && Clock::now() < give_up; std::this_thread::sleep_for(20ms)) {
    auto client = std::make_unique<test::WsTestClient>(test::connect_loopback(link_port));
    if (client->fd() < 0 || !client->handshake("moz-extension://bench").ok()) continue;
    client->send_json({{"type", "hello"}});
    if (client->next_of_type("hello_ok")) page = std::move(client);
  }
  if (!page) {
    state.SkipWithError("no admitted extension page");
    return;
  }

  const std::string name(size_t{2} << 20, 'n');
  peer->send_json({{"type", "hello_ok"}, {"label", name}, {"clientName", name}, {"bridgeVersion", name}});
  peer->send_json({{"type", "tool_call"},
                   {"id", 1},
                   {"tool", "run_macro"},
                   {"args", {{"script", "osr.sleep(600000)"}}},
                   {"clientName", name}});
  // Until a status shows both.
  bool both = false;
  for (const auto give_up = Clock::now() + 60s; !both && Clock::now() < give_up;) {
    auto status = page->next_of_type("status", 10s);
    both = status && (*status)["mcp"]["status"].get<std::string>().starts_with("connected as") &&
           !(*status)["mcp"]["tool"].get<std::string>().empty();
  }
  if (!both) {
    state.SkipWithError("the status never showed the bridge and its call");
    return;
  }

  const double ticks_per_second = static_cast<double>(::sysconf(_SC_CLK_TCK));
  size_t largest = 0, status_bytes = 0;
  double percent = 0.0, seconds = 0.0;
  for (auto _ : state) {
    const uint64_t ticks_before = process_cpu_ticks(app.pid());
    const auto before = Clock::now();
    const auto end = before + 3s;
    while (Clock::now() < end) {
      auto frame = page->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      if (!frame) break;
      if (frame->opcode == 0x1 && frame->payload.find("\"type\":\"status\"") != std::string::npos) {
        largest = std::max(largest, frame->payload.size());
        status_bytes += frame->payload.size();
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - before).count();
    percent = 100.0 * static_cast<double>(process_cpu_ticks(app.pid()) - ticks_before) / ticks_per_second / seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["app_cpu_percent_of_core"] = percent;
  state.counters["largest_status_bytes"] = static_cast<double>(largest);
  state.counters["status_bytes_per_s"] = static_cast<double>(status_bytes) / seconds;
  peer->send_json({{"type", "cancel"}});
}
BENCHMARK(BM_McpLongNamesInTheApplication)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ostrel
