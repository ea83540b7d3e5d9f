// One full-display capture of 1920x1080 through the capture back end, converted
// to tight RGBA, on a private Xvfb.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "backend/capture_backend.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

void BM_CaptureFullDisplay1080p(benchmark::State& state) {
  std::string why;
  auto server = test::XvfbServer::start(1920, 1080, 24, {}, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  test::ScopedEnv env;
  env.set("DISPLAY", server->display());
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  for (auto _ : state) {
    auto frame = capture_display_frame(std::nullopt);
    if (!frame || frame->image.width != 1920 || frame->image.height != 1080) {
      state.SkipWithError(frame ? "wrong size" : frame.error().c_str());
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
