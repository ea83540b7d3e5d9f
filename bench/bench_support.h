#pragma once
// Pictures and private X sessions shared by the benchmarks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "image/rgb_image.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace ostrel::bench {

void fill_rect(RgbImage& img, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b);

// A screen-like picture: windows with title bars and borders, lines of
// glyphs, buttons, icons and a photo-like gradient on a flat desktop.
RgbImage make_screen_picture(uint32_t w, uint32_t h, uint32_t seed);

RgbImage crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// A size x size piece of the screen picture at a typically varied spot (not
// flat, not the busiest), as a search pattern.
RgbImage cut_template(const RgbImage& screen, uint32_t size, uint32_t seed);

// Runs work in a child process and answers how far it raised the child's
// peak resident memory, in KiB, so that nothing else this process holds or
// did counts; -1 when the child did not report.
long peak_memory_growth_kib(const std::function<void()>& work);

// Seconds from `start` to now, on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// The processor time this process has used so far (user and system), in seconds.
double process_cpu_seconds();

// The median of the samples (the mean of the middle two for an even count);
// 0 for none.
double median(std::vector<double> samples);

// A private Xvfb of the given size, with DISPLAY and the session type set for
// this process while the object lives.
class BenchDisplay {
 public:
  // Nullptr, with the reason in *why, when the server cannot start.
  static std::unique_ptr<BenchDisplay> start(int width, int height, std::string* why);
  // Nullptr when the server cannot start, after the benchmark was told why.
  static std::unique_ptr<BenchDisplay> start_or_skip(benchmark::State& state, int width, int height);
  const std::string& name() const { return server_->display(); }

 private:
  std::unique_ptr<test::XvfbServer> server_;
  test::ScopedEnv env_;
};

}  // namespace ostrel::bench
