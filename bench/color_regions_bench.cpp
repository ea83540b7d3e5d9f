// find_color_regions for one colour over a whole 1920x1080 display, capture
// included, on a private Xvfb showing a desktop-like picture.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "backend/displays.h"
#include "dispatch/host_dispatch.h"
#include "support/scoped_env.h"
#include "support/test_window.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::Rgb;

// One server and one full-screen window for every run of the benchmark.
struct Desktop {
  std::unique_ptr<test::XvfbServer> server;
  std::unique_ptr<test::TestWindow> window;
  std::string why;
};

// Windows with title bars, lines of word-like strokes, a photo-like textured
// panel and a few red buttons and badges, on a flat desktop with a task bar.
void paint_desktop(test::TestWindow& w) {
  std::mt19937 rng(2024);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  w.draw_pattern(11);
  // A flat desktop around a photo-like panel of the textured pattern.
  const Rgb desk{58, 110, 165};
  w.fill_rect(0, 0, 1920, 600, desk);
  w.fill_rect(0, 600, 1100, 440, desk);
  w.fill_rect(1800, 600, 120, 440, desk);
  w.fill_rect(1100, 1000, 700, 40, desk);
  w.fill_rect(0, 1040, 1920, 40, Rgb{32, 32, 40});
  for (int i = 0; i < 12; ++i) w.fill_rect(8 + i * 48, 1046, 36, 28, Rgb{90, 90, 110});
  const int windows[][4] = {{40, 30, 900, 640}, {700, 120, 1000, 760}, {1200, 40, 680, 420}, {260, 560, 760, 440}};
  for (const auto& r : windows) {
    const int x = r[0], y = r[1], ww = r[2], wh = r[3];
    w.fill_rect(x - 1, y - 1, ww + 2, wh + 2, Rgb{120, 120, 120});
    w.fill_rect(x, y, ww, 30, Rgb{40, 70, 140});
    w.fill_rect(x, y + 30, ww, wh - 30, Rgb{250, 250, 250});
    w.fill_rect(x + ww - 28, y + 6, 18, 18, Rgb{200, 60, 60});  // a close button, not pure red
    for (int line = y + 44; line + 10 < y + wh - 8; line += 18) {
      for (int cx = x + 12; cx < x + ww - 60;) {
        const int word = uni(12, 70);
        w.fill_rect(cx, line, word, uni(8, 10), Rgb{30, 30, 30});
        cx += word + uni(6, 10);
      }
    }
  }
  const int reds[][4] = {{100, 600, 90, 26}, {760, 820, 120, 30}, {1500, 400, 70, 24}, {1880, 50, 14, 14},
                         {400, 300, 6, 6},   {1300, 900, 200, 4}};
  for (const auto& r : reds) w.fill_rect(r[0], r[1], r[2], r[3], Rgb{255, 0, 0});
}

Desktop& desktop() {
  // A static object, destroyed at exit, so its X server stops with the program.
  static Desktop d;
  static const bool ready = [] {
    d.server = test::XvfbServer::start(1920, 1080, 24, {}, &d.why);
    if (!d.server) return false;
    test::TestWindow::Options o;
    o.width = 1920;
    o.height = 1080;
    o.override_redirect = true;
    d.window = test::TestWindow::create(d.server->display(), o, &d.why);
    if (d.window) paint_desktop(*d.window);
    return true;
  }();
  (void)ready;
  return d;
}

void BM_FindColorRegionsFullDisplay1080p(benchmark::State& state) {
  Desktop& d = desktop();
  if (!d.server || !d.window) {
    state.SkipWithError(d.why.c_str());
    return;
  }
  test::ScopedEnv env;
  env.set("DISPLAY", d.server->display());
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  clear_display_cache();
  const Json params{{"color", "ff0000"}};
  for (auto _ : state) {
    auto reply = host_dispatch("find_color_regions", params);
    if (!reply || (*reply)["regions"].size() != 6) {
      state.SkipWithError(reply ? "wrong regions" : reply.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->is_object());
  }
}
// The capture runs in a worker thread and the X server, so iterations are
// counted against wall-clock time.
BENCHMARK(BM_FindColorRegionsFullDisplay1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
