// The browser-extension endpoint with real loopback connections:
// - log latency: one admitted, otherwise idle connection; the time from a
//   log entry being appended to its "log" message arriving at the client
//   (median over entries appended at random moments of the pass);
// - idle connections: N admitted connections that send nothing; the
//   process's CPU use over a few seconds, in percent of one core;
// - the status message: one build of it.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "links/extension/status_message.h"
#include "links/extension/ext_server.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "support/ws_test_client.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The endpoint on a free port in a private home, for the life of the object.
class Endpoint {
 public:
  Endpoint() : state_(std::make_shared<SharedState>(default_settings())) {
    port_ = test::free_loopback_port();
    state_->settings.lock()->mcpBridgePort = static_cast<uint16_t>(port_ - 1);
    ExtLinkHooks hooks;
    hooks.keep_serving = [this] { return serving_.load(); };
    server_ = std::thread([this, hooks] { run_ext_server(state_, hooks); });
    const auto deadline = Clock::now() + 10s;
    while (!listening() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  ~Endpoint() {
    serving_ = false;
    server_.join();
  }

  bool listening() {
    auto entries = state_->log_entries.lock();
    return !entries->empty() && entries->back().text.find("listening") != std::string::npos;
  }

  // A client past "hello_ok" and the first "status"; nullptr on failure.
  std::unique_ptr<test::WsTestClient> admitted() {
    auto client = std::make_unique<test::WsTestClient>(test::connect_loopback(port_));
    if (!client->handshake("moz-extension://bench").ok()) return nullptr;
    client->send_json({{"type", "hello"}, {"browser", "Bench"}, {"version", "1"}});
    if (!client->next_of_type("hello_ok") || !client->next_of_type("status")) return nullptr;
    return client;
  }

  SharedState& state() { return *state_; }

 private:
  test::TempHome home_;
  std::shared_ptr<SharedState> state_;
  uint16_t port_ = 0;
  std::atomic<bool> serving_{true};
  std::thread server_;
};

void BM_ExtLinkLogLatency(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Endpoint endpoint;
  auto client = endpoint.admitted();
  if (!client) {
    state.SkipWithError("no admitted connection");
    return;
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<int> phase_ms(0, 150);
  uint64_t n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    const std::string marker = "bench entry " + std::to_string(++n);
    const auto appended = Clock::now();
    append_log(endpoint.state(), "info", marker);
    for (;;) {
      auto message = client->next_of_type("log");
      if (!message) {
        state.SkipWithError("the log entry never arrived");
        return;
      }
      if ((*message)["text"] == marker) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - appended).count());
  }
}
BENCHMARK(BM_ExtLinkLogLatency)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ExtLinkIdleConnections(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  Endpoint endpoint;
  std::vector<std::unique_ptr<test::WsTestClient>> clients;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto client = endpoint.admitted();
    if (!client) {
      state.SkipWithError("no admitted connection");
      return;
    }
    clients.push_back(std::move(client));
  }
  std::this_thread::sleep_for(500ms);  // past the first pass of every connection
  constexpr auto kWindow = 3s;
  double percent = 0.0;
  for (auto _ : state) {
    const double cpu_before = process_cpu_seconds();
    const auto before = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double wall = std::chrono::duration<double>(Clock::now() - before).count();
    percent = 100.0 * (process_cpu_seconds() - cpu_before) / wall;
    state.SetIterationTime(wall);
  }
  state.counters["cpu_percent_of_core"] = percent;
}
BENCHMARK(BM_ExtLinkIdleConnections)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->Arg(1)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(96)
    ->Arg(128)
    ->Arg(256);

// One status message as the push builds it when it sends.
void BM_ExtLinkStatusMessage(benchmark::State& state) {
  test::TempHome home;
  SharedState shared(default_settings());
  for (auto _ : state) benchmark::DoNotOptimize(build_status_message(shared));
}
BENCHMARK(BM_ExtLinkStatusMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel
