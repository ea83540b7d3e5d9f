// Template search on synthetic desktop-like screens.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench_support.h"
#include "image/rgb_image.h"
#include "matching/template_match.h"

namespace ostrel {
namespace {



void run_search(benchmark::State& state, uint32_t w, uint32_t h, uint32_t size, bool variation) {
  const RgbImage screen = bench::make_screen_picture(w, h, 7);
  const RgbImage tpl = bench::cut_template(screen, size, 11);
  SearchOptions options;
  options.max_results = 16;
  options.min_score = 0.8f;
  options.allow_size_variation = variation;
  std::vector<MatchRect> matches;
  for (auto _ : state) {
    matches = search_template(screen, tpl, options);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
  state.counters["best"] = matches.empty() ? 0.0 : matches[0].score;
}

// The coarse-to-fine path on a full HD screen; goal: at most 10 ms.
void BM_Search_1080p_64x64(benchmark::State& state) { run_search(state, 1920, 1080, 64, false); }
void BM_Search_1080p_64x64_SizeVariation(benchmark::State& state) { run_search(state, 1920, 1080, 64, true); }
void BM_Search_2160p_48x48(benchmark::State& state) { run_search(state, 3840, 2160, 48, false); }
void BM_Search_1080p_12x12_Direct(benchmark::State& state) { run_search(state, 1920, 1080, 12, false); }

BENCHMARK(BM_Search_1080p_64x64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_1080p_64x64_SizeVariation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_2160p_48x48)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search_1080p_12x12_Direct)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel
