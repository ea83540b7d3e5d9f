// The browser-extension endpoint with real loopback connections:
// - log latency: one admitted, otherwise idle connection; the time from a
//   log entry being appended to its "log" message arriving at the client
//   (median over entries appended at random moments of the pass);
// - idle connections: N admitted connections that send nothing; the
//   process's CPU use over a few seconds, in percent of one core;
// - the status message: one build of it;
// - run_done after a run of 1,000 log lines: from the run's end (its outcome
//   recorded) to its "run_done" arriving at the client, which by then holds
//   all of the run's lines (goal: under 20 ms);
// - a trivial run: "run_script" sent to "run_done" received (goal: under
//   10 ms on a quiet machine); its counters split the time into the run
//   itself (the script engine's setup and teardown) and the link's part.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_support.h"
#include "config/settings.h"
#include "links/extension/status_message.h"
#include "links/extension/ext_server.h"
#include "shared/run_results.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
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
    const double cpu_before = bench::process_cpu_seconds();
    const auto before = Clock::now();
    std::this_thread::sleep_for(kWindow);
    const double wall = std::chrono::duration<double>(Clock::now() - before).count();
    percent = 100.0 * (bench::process_cpu_seconds() - cpu_before) / wall;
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

// The endpoint with its real request handlers and real runs, without a
// display (a run's host calls fail at once; these runs make none).
class RunningEndpoint : public Endpoint {
 public:
  RunningEndpoint() {
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("XDG_SESSION_TYPE", "x11");
  }
  bool wait_idle() {
    const auto deadline = Clock::now() + 30s;
    while (state().engine_running.load()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  uint16_t port() { return extension_link_port(state().settings.copy().mcpBridgePort); }

 private:
  test::ScopedEnv env_;
};

// An admitted page that looks at each frame where it lies in its buffer, so
// that it keeps up with a burst of log lines and the times it takes are the
// link's, not its own.
class LeanPage {
 public:
  explicit LeanPage(uint16_t port) : fd_(test::connect_loopback(port)) {}
  ~LeanPage() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool admit() {
    if (fd_ < 0) return false;
    send_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             "Origin: moz-extension://bench\r\n\r\n");
    const auto deadline = Clock::now() + 10s;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive(deadline)) return false;
    }
    if (!buf_.starts_with("HTTP/1.1 101")) return false;
    pos_ = end + 4;
    send_json({{"type", "hello"}, {"browser", "Bench"}, {"version", "1"}});
    for (;;) {
      auto frame = next(deadline);
      if (!frame) return false;
      if (frame->find("\"type\":\"hello_ok\"") != std::string_view::npos) return true;
    }
  }

  void send_json(const Json& message) {
    const std::string text = to_compact_json(message);
    std::string frame{static_cast<char>(0x81)};
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
    }
    frame.append(4, '\0');  // a zero mask leaves the payload as it is
    send_raw(frame + text);
  }

  // The next frame's payload, valid until the next call; nothing once the
  // connection has ended or the deadline has passed.
  std::optional<std::string_view> next(Clock::time_point deadline) {
    for (;;) {
      const size_t have = buf_.size() - pos_;
      if (have >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
        uint64_t length = p[1] & 0x7f;
        size_t header = 2;
        if (length == 126 && have >= 4) {
          length = (uint64_t{p[2]} << 8) | p[3];
          header = 4;
        } else if (length == 127 && have >= 10) {
          length = 0;
          for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
          header = 10;
        }
        if (length < 126 || header > 2) {
          if (have >= header + length) {
            const std::string_view payload(buf_.data() + pos_ + header, length);
            pos_ += header + length;
            return payload;
          }
        }
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      if (!receive(deadline)) return std::nullopt;
    }
  }

 private:
  void send_raw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  bool receive(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[1 << 16];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

// The times of one "run_script" over the page: when it was sent, when the
// run's outcome was recorded and when its "run_done" arrived, and how many
// of the lines "line N" came before that.
struct RunTimes {
  Clock::time_point sent, ended, arrived;
  int lines = 0;
  bool done = false;
};

RunTimes time_one_run(RunningEndpoint& endpoint, LeanPage& page, const Json& id, const std::string& name,
                      const std::string& script) {
  RunTimes times;
  const uint64_t serial = endpoint.state().run_serial.load() + 1;
  const std::string done_mark = "\"id\":" + id.dump() + ",\"ok\":true,\"type\":\"run_done\"";
  // The page reads on its own thread, so the arrival is taken when it happens.
  std::thread reader([&] {
    const auto give_up = Clock::now() + 30s;
    while (auto frame = page.next(give_up)) {
      if (frame->find("\"text\":\"line ") != std::string_view::npos) ++times.lines;
      if (frame->find(done_mark) != std::string_view::npos) {
        times.arrived = Clock::now();
        times.done = true;
        return;
      }
    }
  });
  {
    LogWaker waker(endpoint.state());
    times.sent = Clock::now();
    page.send_json({{"type", "run_script"}, {"id", id}, {"name", name}, {"script", script}});
    const auto give_up = Clock::now() + 30s;
    while (!finished_run_outcome(endpoint.state(), serial) && Clock::now() < give_up) {
      pollfd p{waker.fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      waker.clear();
    }
    times.ended = Clock::now();
  }
  reader.join();
  return times;
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Iteration time: `measured` of each run. Counters (ms, means): the round
// trip, the run itself (sent to outcome recorded) and the link's part after
// the run's end. The first run, which starts the script engine, is not timed.
void time_runs(benchmark::State& state, const std::string& script, int lines,
               double (*measured)(const RunTimes&)) {
  ::signal(SIGPIPE, SIG_IGN);
  RunningEndpoint endpoint;
  LeanPage page(endpoint.port());
  if (!page.admit()) {
    state.SkipWithError("no admitted connection");
    return;
  }
  uint64_t n = 0;
  double round_trip = 0, run = 0, after_end = 0;
  auto one = [&]() -> std::optional<RunTimes> {
    if (!endpoint.wait_idle()) {
      state.SkipWithError("a run did not end");
      return std::nullopt;
    }
    RunTimes times = time_one_run(endpoint, page, Json(++n), "bench.d.js", script);
    if (!times.done || times.lines != lines) {
      state.SkipWithError("run_done did not follow the run's lines");
      return std::nullopt;
    }
    return times;
  };
  if (!one()) return;
  for (auto _ : state) {
    auto times = one();
    if (!times) return;
    round_trip += ms_between(times->sent, times->arrived);
    run += ms_between(times->sent, times->ended);
    after_end += ms_between(times->ended, times->arrived);
    state.SetIterationTime(measured(*times) / 1000.0);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["round_trip_ms"] = round_trip / runs;
  state.counters["run_ms"] = run / runs;
  state.counters["after_end_ms"] = after_end / runs;
}

// From the run's end (its outcome recorded) to its "run_done", which comes
// after all 1,000 of its lines.
void BM_ExtLinkRunDoneAfter1000Lines(benchmark::State& state) {
  time_runs(state, "for (let i = 1; i <= 1000; ++i) osr.log('line ' + i);", 1000,
            [](const RunTimes& t) { return ms_between(t.ended, t.arrived); });
}
BENCHMARK(BM_ExtLinkRunDoneAfter1000Lines)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// "run_script" sent to "run_done" received, for a run that does nothing.
void BM_ExtLinkTrivialRunRoundTrip(benchmark::State& state) {
  time_runs(state, "1", 0, [](const RunTimes& t) { return ms_between(t.sent, t.arrived); });
}
BENCHMARK(BM_ExtLinkTrivialRunRoundTrip)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// One status message as the push builds it when it sends.
void BM_ExtLinkStatusMessage(benchmark::State& state) {
  test::TempHome home;
  SharedState shared(default_settings());
  for (auto _ : state) benchmark::DoNotOptimize(build_status_message(shared));
}
BENCHMARK(BM_ExtLinkStatusMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel
