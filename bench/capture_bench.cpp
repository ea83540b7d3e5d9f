// One full-display capture of 1920x1080 through the capture back end, converted
// to tight RGBA, on a private Xvfb.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "backend/capture_backend.h"
#include "bench_support.h"

namespace ostrel {
namespace {

void BM_CaptureFullDisplay1080p(benchmark::State& state) {
  std::string why;
  auto display = bench::BenchDisplay::start(1920, 1080, &why);
  if (!display) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    auto frame = capture_display_frame(std::nullopt);
    if (!frame || frame->image.width != 1920 || frame->image.height != 1080) {
      state.SkipWithError(frame ? "wrong size" : frame.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(frame->image.pixels.data());
  }
}
// The work happens in the worker thread and the X server, so iterations are
// counted against wall-clock time.
BENCHMARK(BM_CaptureFullDisplay1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
