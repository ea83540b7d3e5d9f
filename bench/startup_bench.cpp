// Cold starts on a private Xvfb.
//
// A fresh `ostrel-app --native-host`, from its start to the reply to its
// first request (`get_version`), next to `xdotool getmouselocation`'s whole
// run, its own X connection included (goal: no slower than xdotool, and at
// most 30 ms on a quiet machine).
//
// A fresh host answering `get_mouse_position` and `xdotool getmouselocation`,
// pair after pair in turn, so that both see the same machine: the row's time
// is the host's, from its start to the answer; "xdotool_ms" is xdotool's whole
// run and "ratio" the median of the pairs' host / xdotool (goal: at most 0.9).
//
// Application start on a fresh home (demo macros written, settings created),
// from the start to the window's first drawn frame (goal: at most 0.5 s on a
// quiet machine).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/window/app_harness.h"
#include "bench_support.h"
#include "support/native_client.h"
#include "support/temp_home.h"

extern char** environ;

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void BM_NativeHostFirstAnswer(benchmark::State& state) {
  auto display = bench::BenchDisplay::start_or_skip(state, 1920, 1080);
  if (!display) return;
  for (auto _ : state) {
    const auto start = Clock::now();
    test::NativeHostClient host;
    auto reply = host.call("get_version");
    const double elapsed = bench::seconds_since(start);
    if (!reply || !reply->contains("result")) {
      state.SkipWithError("the host did not answer get_version");
      return;
    }
    state.SetIterationTime(elapsed);
    host.close_input();
    host.wait_exit();
  }
}
BENCHMARK(BM_NativeHostFirstAnswer)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// xdotool's whole run; a negative time when it failed.
double run_xdotool_getmouselocation() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char program[] = "xdotool";
  char command[] = "getmouselocation";
  char* argv[] = {program, command, nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawnp(&pid, program, &actions, nullptr, argv, environ) == 0 &&
                  ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double elapsed = bench::seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ok ? elapsed : -1;
}

void BM_XdotoolGetMouseLocation(benchmark::State& state) {
  auto display = bench::BenchDisplay::start_or_skip(state, 1920, 1080);
  if (!display) return;
  for (auto _ : state) {
    const double elapsed = run_xdotool_getmouselocation();
    if (elapsed < 0) {
      state.SkipWithError("xdotool getmouselocation failed (is xdotool installed?)");
      break;
    }
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_XdotoolGetMouseLocation)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ColdHostMousePositionBesideXdotool(benchmark::State& state) {
  auto display = bench::BenchDisplay::start_or_skip(state, 1920, 1080);
  if (!display) return;
  std::vector<double> ours, peer, ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    test::NativeHostClient host;
    auto reply = host.call("get_mouse_position");
    const double elapsed = bench::seconds_since(start);
    host.close_input();
    host.wait_exit();
    if (!reply || !reply->contains("result")) {
      state.SkipWithError("the host did not answer get_mouse_position");
      return;
    }
    const double xdotool = run_xdotool_getmouselocation();
    if (xdotool < 0) {
      state.SkipWithError("xdotool getmouselocation failed (is xdotool installed?)");
      return;
    }
    state.SetIterationTime(elapsed);
    ours.push_back(elapsed);
    peer.push_back(xdotool);
    ratios.push_back(elapsed / xdotool);
  }
  state.counters["ours_ms"] = bench::median(ours) * 1e3;
  state.counters["xdotool_ms"] = bench::median(peer) * 1e3;
  state.counters["ratio"] = bench::median(ratios);
}
BENCHMARK(BM_ColdHostMousePositionBesideXdotool)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// Whether the window shows a drawn frame: until the first one, its content is
// the black the server fills a new window with.
bool window_drawn(test::XClient& x, xcb_window_t window) {
  auto geometry = x.geometry(window);
  if (!geometry || geometry->width < 8 || geometry->height < 8) return false;
  const test::Shot shot = x.capture(window, geometry->width / 2 - 4, geometry->height / 2 - 4, 8, 8);
  for (size_t i = 0; i + 3 < shot.rgba.size(); i += 4) {
    if (shot.rgba[i] != 0 || shot.rgba[i + 1] != 0 || shot.rgba[i + 2] != 0) return true;
  }
  return false;
}

void BM_AppStartToWindowDrawn(benchmark::State& state) {
  auto display = bench::BenchDisplay::start_or_skip(state, 1920, 1080);
  if (!display) return;
  test::XClient x(display->name());
  for (auto _ : state) {
    test::TempHome home;  // a first start: settings created, demo macros written
    const auto start = Clock::now();
    test::AppProcess app({}, {{"OSR_APP_WINDOW", std::nullopt}});
    bool drawn = false;
    while (!drawn && Clock::now() - start < 60s && app.running()) {
      auto windows = x.windows_titled(test::kAppTitle);
      drawn = !windows.empty() && x.viewable(windows.front()) && window_drawn(x, windows.front());
      if (!drawn) std::this_thread::sleep_for(2ms);
    }
    const double elapsed = bench::seconds_since(start);
    if (!drawn) {
      state.SkipWithError(("the window was not drawn: " + app.stderr_text()).c_str());
      return;
    }
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_AppStartToWindowDrawn)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
