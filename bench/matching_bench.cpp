// Template search on synthetic desktop-like screens.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "png/png_codec.h"
#include "image/rgb_image.h"
#include "matching/template_match.h"

namespace ostrel {
namespace {



// Seed 7 gives the screen and seed 11 picks the cut, so every case and the OpenCV peer search the
// same pictures. At most 16 results scoring at least 0.8 are kept.
void run_search(benchmark::State& state, uint32_t w, uint32_t h, uint32_t size, bool variation) {
  const RgbImage screen = bench::make_screen_picture(w, h, 7);
  const RgbImage tpl = bench::cut_template(screen, size, 11);
  SearchOptions options;
  options.max_results = 16;
  options.min_score = 0.8f;
  options.allow_size_variation = variation;
  std::vector<MatchRect> matches;
  for (auto _ : state) {
    // DoNotOptimize keeps the search from being dropped as unused work.
    matches = search_template(screen, tpl, options);
    benchmark::DoNotOptimize(matches.data());
  }
  // Both counters come from the last iteration only. "best" is the first match's score, or 0 when
  // nothing matched.
  state.counters["matches"] = static_cast<double>(matches.size());
  state.counters["best"] = matches.empty() ? 0.0 : matches[0].score;
}

// The coarse-to-fine path on a full HD screen; goal: at most 10 ms.
void BM_Search_1080p_64x64(benchmark::State& state) { run_search(state, 1920, 1080, 64, false); }
void BM_Search_1080p_64x64_SizeVariation(benchmark::State& state) { run_search(state, 1920, 1080, 64, true); }
void BM_Search_2160p_48x48(benchmark::State& state) { run_search(state, 3840, 2160, 48, false); }
void BM_Search_1080p_12x12_Direct(benchmark::State& state) { run_search(state, 1920, 1080, 12, false); }
// Goal: at most 30 ms on a quiet machine.
void BM_Search_2160p_64x64(benchmark::State& state) { run_search(state, 3840, 2160, 64, false); }

// The peer: OpenCV's matchTemplate (normalised, zero-mean) and minMaxLoc on
// the same pictures, timed inside one process of the system python3 (the
// one Debian's python3-opencv serves) so that its start-up does not count.
constexpr const char* kOpenCvScript = R"(
import sys, time, cv2
screen = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
pattern = cv2.imread(sys.argv[2], cv2.IMREAD_COLOR)
rounds = int(sys.argv[3])
cv2.minMaxLoc(cv2.matchTemplate(screen, pattern, cv2.TM_CCOEFF_NORMED))
start = time.perf_counter()
for _ in range(rounds):
    best = cv2.minMaxLoc(cv2.matchTemplate(screen, pattern, cv2.TM_CCOEFF_NORMED))
print((time.perf_counter() - start) / rounds, best[1])
)";

// The pictures go to PNG files in a per-process temporary folder. Each iteration starts python3,
// which does one untimed match, then times 3 more and prints their mean seconds and the top score.
// Only that mean becomes the iteration time, so start-up, imports and reading the files do not
// count.
void run_opencv(benchmark::State& state, uint32_t w, uint32_t h, uint32_t size) {
  const RgbImage screen = bench::make_screen_picture(w, h, 7);
  const RgbImage tpl = bench::cut_template(screen, size, 11);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ostrel-bench-cv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Returns false if encoding fails, the file cannot be opened, the write is short, or fclose
  // fails. Checking fclose also catches errors in buffered data.
  auto write = [&](const std::filesystem::path& path, const RgbImage& img) {
    auto png = encode_png(img.pixels, img.width, img.height, PixelLayout::Rgb, 3780);
    FILE* f = png ? std::fopen(path.c_str(), "wb") : nullptr;
    if (f == nullptr) return false;
    const bool ok = std::fwrite(png->data(), 1, png->size(), f) == png->size();
    return std::fclose(f) == 0 && ok;
  };
  const auto script = dir / "match.py";
  // If the script cannot be written, python3 prints nothing to stdout and the loop below skips
  // with its message.
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kOpenCvScript, f);
    std::fclose(f);
  }
  if (!write(dir / "screen.png", screen) || !write(dir / "pattern.png", tpl)) {
    state.SkipWithError("cannot write the pictures");
  } else {
    // stderr is discarded, so a missing cv2 shows up only as empty output.
    const std::string command = "/usr/bin/python3 " + script.string() + " " + (dir / "screen.png").string() + " " +
                                (dir / "pattern.png").string() + " 3 2>/dev/null";
    double best = 0.0;
    for (auto _ : state) {
      FILE* out = ::popen(command.c_str(), "r");
      double seconds = -1.0;
      // Both numbers must parse. Otherwise seconds is forced to -1 and the case is skipped.
      if (out == nullptr || std::fscanf(out, "%lf %lf", &seconds, &best) != 2) seconds = -1.0;
      if (out != nullptr) ::pclose(out);
      if (seconds < 0) {
        state.SkipWithError("python3 with OpenCV (python3-opencv) is not available");
        break;
      }
      state.SetIterationTime(seconds);
    }
    state.counters["best"] = best;
  }
  // Runs on both the success and the skip path, so the folder never outlives the case.
  std::filesystem::remove_all(dir);
}
void BM_OpenCv_MatchTemplate_1080p_64x64(benchmark::State& state) { run_opencv(state, 1920, 1080, 64); }
void BM_OpenCv_MatchTemplate_2160p_64x64(benchmark::State& state) { run_opencv(state, 3840, 2160, 64); }

BENCHMARK(BM_Search_1080p_64x64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_1080p_64x64_SizeVariation)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search_2160p_48x48)->Unit(benchmark::kMillisecond)->UseRealTime();
// Without UseRealTime this case reports CPU time.
BENCHMARK(BM_Search_1080p_12x12_Direct)->Unit(benchmark::kMillisecond);
// Work on several threads: wall-clock time.
BENCHMARK(BM_Search_2160p_64x64)->Unit(benchmark::kMillisecond)->UseRealTime();
// Three process runs of 3 timed rounds each, so 9 timed matches feed the figure.
BENCHMARK(BM_OpenCv_MatchTemplate_1080p_64x64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OpenCv_MatchTemplate_2160p_64x64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace ostrel
