// search_desktop for a 64x64 pattern and capture_desktop to a PNG file, on a
// private Xvfb showing a desktop-like picture: capture, conversion and the
// matching or the encoding together, next to their peers.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "image/rgb_image.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {



// Shows the picture in a full-screen window whose background pixmap holds it,
// so the server repaints it by itself. The connection stays open while the
// benchmark runs.
xcb_connection_t* show_picture(const std::string& display, const RgbImage& picture) {
  xcb_connection_t* conn = test::connect_display(display);
  if (xcb_connection_has_error(conn)) return nullptr;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const auto w = static_cast<uint16_t>(picture.width);
  const auto h = static_cast<uint16_t>(picture.height);
  const xcb_pixmap_t pixmap = xcb_generate_id(conn);
  xcb_create_pixmap(conn, screen->root_depth, pixmap, screen->root, w, h);
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  xcb_create_gc(conn, gc, pixmap, 0, nullptr);
  // 32 bits per pixel, blue green red x, in strips that fit any request size.
  const uint16_t strip = 32;
  std::vector<uint8_t> rows(size_t{w} * strip * 4);
  for (uint16_t y0 = 0; y0 < h; y0 += strip) {
    const uint16_t n = static_cast<uint16_t>(std::min<int>(strip, h - y0));
    for (uint16_t y = 0; y < n; ++y) {
      for (uint16_t x = 0; x < w; ++x) {
        const uint8_t* p = picture.at(x, y0 + y);
        uint8_t* q = rows.data() + (size_t{y} * w + x) * 4;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        q[3] = 0;
      }
    }
    xcb_put_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, n, 0, static_cast<int16_t>(y0), 0,
                  screen->root_depth, static_cast<uint32_t>(size_t{w} * n * 4), rows.data());
  }
  const xcb_window_t window = xcb_generate_id(conn);
  const uint32_t values[] = {pixmap, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(conn, window);
  free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));  // waits until all is drawn
  return conn;
}

// A private display of the given size showing the desktop-like picture.
struct ShownPicture {
  std::unique_ptr<bench::BenchDisplay> display;
  RgbImage picture;
  xcb_connection_t* conn = nullptr;
  ~ShownPicture() {
    if (conn != nullptr) xcb_disconnect(conn);
  }
};

std::unique_ptr<ShownPicture> show_desktop(benchmark::State& state, uint32_t w, uint32_t h) {
  auto shown = std::make_unique<ShownPicture>();
  shown->display = bench::BenchDisplay::start_or_skip(state, static_cast<int>(w), static_cast<int>(h));
  if (!shown->display) return nullptr;
  shown->picture = bench::make_screen_picture(w, h, 17);
  shown->conn = show_picture(shown->display->name(), shown->picture);
  if (shown->conn == nullptr) {
    state.SkipWithError("cannot connect to the X server");
    return nullptr;
  }
  return shown;
}

void run_search_desktop(benchmark::State& state, uint32_t w, uint32_t h) {
  auto shown = show_desktop(state, w, h);
  if (!shown) return;
  const RgbImage pattern = bench::cut_template(shown->picture, 64, 3);
  auto png = encode_png(pattern.pixels, 64, 64, PixelLayout::Rgb, 3780);
  const Json params{{"pattern", {{"data", base64_encode(*png)}}}};

  size_t found = 0;
  // Warm: the capture back end's first connection is not part of the figure.
  (void)host_dispatch("search_desktop", params);
  for (auto _ : state) {
    auto reply = host_dispatch("search_desktop", params);
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    found = (*reply)["regions"].size();
  }
  state.counters["matches"] = static_cast<double>(found);
}

// Goals on a quiet machine: at most 10 ms at 1080p, 30 ms at 2160p.
void BM_SearchDesktop_1080p_64x64(benchmark::State& state) { run_search_desktop(state, 1920, 1080); }
void BM_SearchDesktop_2160p_64x64(benchmark::State& state) { run_search_desktop(state, 3840, 2160); }
// Part of the work happens in the X server, so time is wall-clock time.
BENCHMARK(BM_SearchDesktop_1080p_64x64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchDesktop_2160p_64x64)->Unit(benchmark::kMillisecond)->UseRealTime();

// capture_desktop of the whole display to a PNG file, warm. Goals on a quiet
// machine: at most 20 ms at 1080p and 80 ms at 2160p.
void run_capture_desktop(benchmark::State& state, uint32_t w, uint32_t h) {
  auto shown = show_desktop(state, w, h);
  if (!shown) return;
  const std::string path = std::filesystem::temp_directory_path() /
                           ("ostrel-bench-capture-" + std::to_string(::getpid()) + ".png");
  const Json params{{"path", path}};
  (void)host_dispatch("capture_desktop", params);  // warm
  for (auto _ : state) {
    auto reply = host_dispatch("capture_desktop", params);
    if (!reply) {
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
  }
  std::error_code ec;
  state.counters["png_bytes"] = static_cast<double>(std::filesystem::file_size(path, ec));
  std::filesystem::remove(path, ec);
}

// The peer: xwd dumping the root window to a file, process start included,
// as a macro tool would run it.
void run_xwd(benchmark::State& state, uint32_t w, uint32_t h) {
  auto shown = show_desktop(state, w, h);
  if (!shown) return;
  const std::string path = std::filesystem::temp_directory_path() /
                           ("ostrel-bench-xwd-" + std::to_string(::getpid()) + ".xwd");
  for (auto _ : state) {
    if (test::run_with_display(shown->display->name(), "xwd -root -silent -out '" + path + "'") != 0) {
      state.SkipWithError("xwd failed (x11-apps)");
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void BM_CaptureDesktopPng_1080p(benchmark::State& state) { run_capture_desktop(state, 1920, 1080); }
void BM_CaptureDesktopPng_2160p(benchmark::State& state) { run_capture_desktop(state, 3840, 2160); }
void BM_Xwd_1080p(benchmark::State& state) { run_xwd(state, 1920, 1080); }
void BM_Xwd_2160p(benchmark::State& state) { run_xwd(state, 3840, 2160); }
BENCHMARK(BM_CaptureDesktopPng_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xwd_1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureDesktopPng_2160p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Xwd_2160p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
