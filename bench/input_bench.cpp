// Typing speed on a private Xvfb: 1,000 ASCII characters typed by send_text
// into a focused test window, next to `xdotool type --delay 0` with the same
// text. Each round ends when the window has received every key release.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/host_dispatch.h"
#include "support/native_client.h"
#include "support/scoped_env.h"
#include "support/test_window.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::TestWindow;

// Letters of both cases, digits, blanks and punctuation; no quote, so it can
// stand in single quotes on a shell command line.
std::string bench_text() {
  const std::string pool = "The quick brown fox, 1234567890; JUMPS over the lazy dog! (a+b=c) ~ #tag [x] {y} <z> ";
  std::string text;
  while (text.size() < 1000) text += pool;
  text.resize(1000);
  return text;
}

bool is_modifier(uint32_t keysym) { return keysym >= 0xffe1 && keysym <= 0xffee; }

// The characters the window has received: one per release of a key that is
// not a modifier.
std::string received_text(const TestWindow& window) {
  std::string out;
  for (const auto& e : window.input_events()) {
    if (e.type != TestWindow::InputEvent::Type::KeyPress || is_modifier(e.keysym)) continue;
    out.push_back(e.keysym < 0x80 ? static_cast<char>(e.keysym) : '?');
  }
  return out;
}

size_t received_releases(const TestWindow& window) {
  size_t n = 0;
  for (const auto& e : window.input_events()) {
    if (e.type == TestWindow::InputEvent::Type::KeyRelease && !is_modifier(e.keysym)) ++n;
  }
  return n;
}

struct Rig {
  std::unique_ptr<test::XvfbServer> server;
  test::ScopedEnv env;
  std::unique_ptr<TestWindow> window;
  std::string why;

  bool start() {
    server = test::XvfbServer::start(800, 600, 24, {}, &why);
    if (!server) return false;
    env.set("DISPLAY", server->display());
    env.set("XDG_SESSION_TYPE", "x11");
    env.unset("WAYLAND_DISPLAY");
    TestWindow::Options o;
    o.override_redirect = true;
    o.width = 800;
    o.height = 600;
    window = TestWindow::create(server->display(), o, &why);
    if (!window) return false;
    window->focus();
    return true;
  }

  bool wait_for(size_t releases) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received_releases(*window) < releases) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
};

template <class Type>
void run_typing(benchmark::State& state, Type type) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.why.c_str());
    return;
  }
  const std::string text = bench_text();
  bool checked = false;
  for (auto _ : state) {
    rig.window->clear_input_events();
    if (std::string error = type(rig, text); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (!rig.wait_for(text.size())) {
      state.SkipWithError("the window did not receive every key");
      return;
    }
    if (!checked) {
      state.PauseTiming();
      checked = true;
      if (received_text(*rig.window) != text) {
        state.SkipWithError("the window received other text");
        return;
      }
      state.ResumeTiming();
    }
  }
  state.counters["chars_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
}

void BM_SendTextAscii1000(benchmark::State& state) {
  run_typing(state, [](Rig&, const std::string& text) -> std::string {
    HostReply r = host_dispatch("send_text", {{"text", text}});
    return r ? "" : r.error().text();
  });
}
BENCHMARK(BM_SendTextAscii1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same text through xdotool, process start included, as a macro tool would run it.
void BM_XdotoolTypeAscii1000(benchmark::State& state) {
  run_typing(state, [](Rig& rig, const std::string& text) -> std::string {
    if (test::run_with_display(rig.server->display(), "xdotool type --delay 0 '" + text + "'") != 0) {
      return "xdotool failed";
    }
    return "";
  });
}
BENCHMARK(BM_XdotoolTypeAscii1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 pointer moves: send_mouse_event requests to a native host on real
// pipes, each answered before the next, next to one xdotool command that
// chains the same 1,000 moves (its process start included).
constexpr int kMoves = 1000;

std::pair<int, int> move_target(int i) { return {100 + (i * 37) % 600, 100 + (i * 53) % 400}; }

void BM_NativeMouseMoves1000(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.why.c_str());
    return;
  }
  test::NativeHostClient host;  // on the rig's display
  std::vector<std::string> requests;
  for (int i = 0; i < kMoves; ++i) {
    const auto [x, y] = move_target(i);
    requests.push_back(to_compact_json(
        Json{{"id", i}, {"method", "send_mouse_event"}, {"params", {{"type", 0}, {"button", 0}, {"x", x}, {"y", y}}}}));
  }
  if (!host.send_body(requests[0]) || host.read_body() != R"({"id":0,"result":true})") {
    state.SkipWithError("the host did not move the pointer");
    return;
  }
  for (auto _ : state) {
    for (const std::string& request : requests) {
      std::optional<std::string> reply;
      if (!host.send_body(request) || !(reply = host.read_body()) || reply->find("\"result\":true") == std::string::npos) {
        state.SkipWithError("a move failed");
        return;
      }
    }
  }
}
BENCHMARK(BM_NativeMouseMoves1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XdotoolMouseMoves1000(benchmark::State& state) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError(rig.why.c_str());
    return;
  }
  std::string command = "xdotool";
  for (int i = 0; i < kMoves; ++i) {
    const auto [x, y] = move_target(i);
    command += " mousemove " + std::to_string(x) + " " + std::to_string(y);
  }
  for (auto _ : state) {
    if (test::run_with_display(rig.server->display(), command) != 0) {
      state.SkipWithError("xdotool failed");
      return;
    }
  }
}
BENCHMARK(BM_XdotoolMouseMoves1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
