// osr.findImage for a 64x64 pattern on a 1920x1080 display, called from a
// macro on real SpiderMonkey (the bridge, the template file, capture,
// matching and the reply), against the host's own search_desktop measured in
// the same run on the same screen.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "capture/capture_files.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "runtime/files_folder.h"
#include "runtime/macro_run.h"
#include "runtime/script_engine.h"
#include "shared/shared_state.h"
#include "support/ocr_text_painter.h"
#include "support/temp_home.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// Number of timed findImage calls in the macro, and also of host samples, since each of the two
// host passes takes kSamples / 2 = 15.
constexpr int kSamples = 30;

// Runs exactly once (Iterations(1)). It reports the median time of a findImage call made from
// inside a macro, and the host's own search_desktop median measured around it.
void BM_FindImageFromMacro_1080p_64x64(benchmark::State& st) {
  auto display = bench::BenchDisplay::start_or_skip(st, 1920, 1080);
  if (!display) return;
  const RgbImage picture = bench::make_screen_picture(1920, 1080, 17);
  std::string why;
  // The window covers the whole 1920x1080 display, so the screen shows only the painted picture
  // and the cut pattern can be found on it.
  auto window = test::TestWindow::create_placed(display->name(), 0, 0, 1920, 1080, test::Rgb{}, &why);
  if (!window) {
    st.SkipWithError(why.c_str());
    return;
  }
  test::paint_image(*window, 0, 0, picture);

  test::TempHome home;
  const RgbImage pattern = bench::cut_template(picture, 64, 3);
  // The macro's imageSearch names the image 'pattern.png', and this is the stored path the file is
  // written to.
  const auto stored = stored_file_path("pattern.png", "bench").value();
  if (!write_png_with_dpi(stored, pattern.pixels, 64, 64, PixelLayout::Rgb, 96)) {
    st.SkipWithError("cannot store the pattern");
    return;
  }
  auto png = encode_png(pattern.pixels, 64, 64, PixelLayout::Rgb, 3780);
  // The host call gets the same pattern inline as base64 PNG, not as a file.
  const Json host_params{{"pattern", {{"data", base64_encode(*png)}}}};

  start_script_engine();
  auto state = std::make_shared<SharedState>(default_settings(), LogFile::open_append(home.root() / "log.txt"));
  // Runs kSamples timed bridge calls. Any failed reply or empty result throws, so find_ms is never
  // set. The sort needs a numeric comparator because the default JS sort compares as strings.
  // Index length >> 1 is 15 for 30 samples, the 16th smallest value.
  const std::string macro =
      "var ms = [];\n"
      "for (var i = 0; i < " + std::to_string(kSamples) + "; i++) {\n"
      "  var t = __osr_now();\n"
      "  var r = __osr_bridge('imageSearch', JSON.stringify({image: 'pattern.png', scope: 'desktop', timeout: 0}));\n"
      "  if (!r.ok || JSON.parse(r.value).length < 1) throw new Error(r.error || 'no match');\n"
      "  ms.push(__osr_now() - t);\n"
      "}\n"
      "ms.sort(function (a, b) { return a - b; });\n"
      "__osr_set('find_ms', ms[ms.length >> 1]);";

  double host_ms = 0.0;
  double macro_ms = 0.0;
  // Half of the host's samples before the macro and half after, so that a
  // drift of the machine's load weighs on both sides alike.
  const auto sample_host = [&](std::vector<double>& samples) {
    // The sample of a failing call is still pushed, but false makes the caller skip the benchmark.
    for (int i = 0; i < kSamples / 2; ++i) {
      const auto started = Clock::now();
      auto reply = host_dispatch("search_desktop", host_params);
      samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
      if (!reply || (*reply)["regions"].empty()) return false;
    }
    return true;
  };
  for (auto _ : st) {
    std::vector<double> host;
    if (!sample_host(host)) {
      st.SkipWithError("search_desktop found nothing");
      return;
    }
    if (!start_macro_run_default(state, "bench.d.js", macro)) {
      st.SkipWithError("the run was refused");
      return;
    }
    while (state->engine_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto found = get_variable(*state, "FIND_MS");
    // A missing or non-number value means the macro stopped before setting it; the run's outcome
    // message says why.
    if (!found || !found->is_number()) {
      st.SkipWithError(("the macro did not finish: " + state->run.copy().outcome.message).c_str());
      return;
    }
    macro_ms = found->get<double>();
    if (!sample_host(host)) {
      st.SkipWithError("search_desktop found nothing");
      return;
    }
    // The median spans both host passes, 30 samples in all.
    host_ms = bench::median(host);
    // The reported time is the macro's median, not the length of this whole iteration.
    st.SetIterationTime(macro_ms / 1000.0);
  }
  st.counters["findImage_median_ms"] = macro_ms;
  st.counters["search_desktop_median_ms"] = host_ms;
  // Goal: at most 5 ms.
  st.counters["above_host_ms"] = macro_ms - host_ms;
}
BENCHMARK(BM_FindImageFromMacro_1080p_64x64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
