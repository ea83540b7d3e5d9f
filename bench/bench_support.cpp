#include "bench_support.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace ostrel::bench {

void fill_rect(RgbImage& img, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  const int x1 = std::min<int>(static_cast<int>(img.width), x0 + w);
  const int y1 = std::min<int>(static_cast<int>(img.height), y0 + h);
  for (int y = std::max(0, y0); y < y1; ++y) {
    for (int x = std::max(0, x0); x < x1; ++x) {
      uint8_t* p = img.at(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
  }
}

RgbImage make_screen_picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int W = static_cast<int>(w), H = static_cast<int>(h);
  const int k = std::max(1, W / 1920);  // UI scale
  RgbImage img(w, h);
  fill_rect(img, 0, 0, W, H, 58, 110, 165);

  std::vector<std::vector<uint8_t>> glyphs(60, std::vector<uint8_t>(6 * 9));
  for (auto& g : glyphs) {
    for (auto& b : g) b = uni(0, 99) < 35;
  }
  auto text = [&](int x, int y, int width, uint8_t r, uint8_t g, uint8_t b) {
    for (int end = x + width; x < end;) {
      for (int n = uni(2, 10); n > 0 && x < end; --n, x += 7 * k) {
        const auto& gl = glyphs[uni(0, 59)];
        for (int gy = 0; gy < 9; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            if (gl[gy * 6 + gx]) fill_rect(img, x + gx * k, y + gy * k, k, k, r, g, b);
          }
        }
      }
      x += 7 * k;
    }
  };

  fill_rect(img, 0, H - 40 * k, W, 40 * k, 30, 32, 38);  // task bar
  for (int i = 0; i < 12; ++i) fill_rect(img, 10 * k + i * 48 * k, H - 36 * k, 32 * k, 32 * k, uni(60, 255), uni(60, 255), uni(60, 255));
  for (int win = 0; win < 7; ++win) {
    const int ww = uni(W / 5, W / 2), wh = uni(H / 5, H / 2);
    const int wx = uni(0, W - ww), wy = uni(0, H - 40 * k - wh);
    fill_rect(img, wx - 1, wy - 1, ww + 2, wh + 2, 90, 90, 96);
    fill_rect(img, wx, wy, ww, wh, 250, 250, 250);
    fill_rect(img, wx, wy, ww, 30 * k, 222, 225, 230);  // title bar
    text(wx + 10 * k, wy + 10 * k, std::min(200 * k, ww / 2), 20, 20, 20);
    for (int b = 0; b < 3; ++b) fill_rect(img, wx + ww - (b + 1) * 30 * k, wy + 6 * k, 18 * k, 18 * k, 200 - 40 * b, 90, 90);
    for (int y = wy + 40 * k; y + 12 * k < wy + wh - 40 * k; y += 16 * k) {
      if (uni(0, 99) < 20) continue;
      text(wx + 12 * k, y, uni(ww / 4, ww - 30 * k), uni(0, 60), uni(0, 60), uni(0, 120));
    }
    const int bx = wx + ww - 100 * k, by = wy + wh - 34 * k;  // a button
    fill_rect(img, bx, by, 86 * k, 26 * k, 40, 110, 200);
    text(bx + 10 * k, by + 8 * k, 60 * k, 255, 255, 255);
    if (win % 3 == 0) {  // a picture
      const int px = wx + 20 * k, py = wy + 50 * k, pw = ww / 3, ph = wh / 3;
      for (int y = 0; y < ph && py + y < H; ++y) {
        for (int x = 0; x < pw && px + x < W; ++x) {
          uint8_t* p = img.at(static_cast<uint32_t>(px + x), static_cast<uint32_t>(py + y));
          p[0] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.03) + uni(-10, 10));
          p[1] = static_cast<uint8_t>(128 + 90 * std::cos(y * 0.05) + uni(-10, 10));
          p[2] = static_cast<uint8_t>((x + y) % 256);
        }
      }
    }
  }
  return img;
}

RgbImage crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage out(w, h);
  for (uint32_t r = 0; r < h; ++r) std::copy_n(src.at(x, y + r), size_t{w} * 3, out.row(r));
  return out;
}

// The most varied of a few candidate spots, so the template is not a flat patch.
RgbImage cut_template(const RgbImage& screen, uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  RgbImage best;
  double best_spread = -1;
  for (int i = 0; i < 40; ++i) {
    const uint32_t x = std::uniform_int_distribution<uint32_t>(0, screen.width - size)(rng);
    const uint32_t y = std::uniform_int_distribution<uint32_t>(0, screen.height - size)(rng);
    RgbImage t = crop(screen, x, y, size, size);
    double s = 0, q = 0;
    for (uint8_t v : t.pixels) {
      s += v;
      q += double(v) * v;
    }
    const double n = static_cast<double>(t.pixels.size());
    const double spread = q / n - (s / n) * (s / n);
    // A typical spot, not the busiest: skip near-flat and pure-noise patches.
    if (spread > 400 && spread < 3000 && spread > best_spread) {
      best_spread = spread;
      best = std::move(t);
    }
  }
  return best;
}

long peak_memory_growth_kib(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    work();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    const long grown = after.ru_maxrss - before.ru_maxrss;
    [[maybe_unused]] ssize_t n = ::write(fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  ::close(fds[1]);
  long grown = -1;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return grown;
}

std::unique_ptr<BenchDisplay> BenchDisplay::start(int width, int height, std::string* why) {
  auto server = test::XvfbServer::start(width, height, 24, {}, why);
  if (!server) return nullptr;
  std::unique_ptr<BenchDisplay> display(new BenchDisplay);
  display->server_ = std::move(server);
  display->env_.set("DISPLAY", display->server_->display());
  display->env_.set("XDG_SESSION_TYPE", "x11");
  display->env_.unset("WAYLAND_DISPLAY");
  return display;
}

std::unique_ptr<BenchDisplay> BenchDisplay::start_or_skip(benchmark::State& state, int width, int height) {
  std::string why;
  auto display = start(width, height, &why);
  if (!display) state.SkipWithError(why.c_str());
  return display;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t mid = samples.size() / 2;
  return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

}  // namespace ostrel::bench
