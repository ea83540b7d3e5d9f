// search_desktop for a 64x64 pattern on a 1920x1080 display: capture,
// conversion and matching together, on a private Xvfb showing a desktop-like
// picture.

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "image/png_codec.h"
#include "image/rgb_image.h"

namespace ostrel {
namespace {



// Shows the picture in a full-screen window whose background pixmap holds it,
// so the server repaints it by itself. The connection stays open while the
// benchmark runs.
xcb_connection_t* show_picture(const std::string& display, const RgbImage& picture) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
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

void BM_SearchDesktop_1080p_64x64(benchmark::State& state) {
  std::string why;
  auto display = bench::BenchDisplay::start(1920, 1080, &why);
  if (!display) {
    state.SkipWithError(why.c_str());
    return;
  }
  const RgbImage picture = bench::make_screen_picture(1920, 1080, 17);
  xcb_connection_t* conn = show_picture(display->name(), picture);
  if (conn == nullptr) {
    state.SkipWithError("cannot connect to the X server");
    return;
  }
  const RgbImage pattern = bench::cut_template(picture, 64, 3);
  auto png = encode_png(pattern.pixels, 64, 64, PixelLayout::Rgb, 3780);
  const Json params{{"pattern", {{"data", base64_encode(*png)}}}};

  size_t found = 0;
  for (auto _ : state) {
    auto reply = host_dispatch("search_desktop", params);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    found = (*reply)["regions"].size();
  }
  state.counters["matches"] = static_cast<double>(found);
  xcb_disconnect(conn);
}
// Part of the work happens in the X server, so time is wall-clock time.
BENCHMARK(BM_SearchDesktop_1080p_64x64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel
