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

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "image/png_codec.h"
#include "image/rgb_image.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

void fill(RgbImage& img, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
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

// A flat desktop with a task bar, windows with title bars, lines of glyphs,
// buttons and a photo-like area.
RgbImage desktop_picture(uint32_t w, uint32_t h) {
  std::mt19937 rng(17);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int W = static_cast<int>(w), H = static_cast<int>(h);
  RgbImage img(w, h);
  fill(img, 0, 0, W, H, 58, 110, 165);
  std::vector<std::vector<uint8_t>> glyphs(60, std::vector<uint8_t>(6 * 9));
  for (auto& g : glyphs) {
    for (auto& b : g) b = uni(0, 99) < 35;
  }
  auto text = [&](int x, int y, int width, uint8_t r, uint8_t g, uint8_t b) {
    for (int end = x + width; x < end; x += 7) {
      const auto& gl = glyphs[uni(0, 59)];
      for (int gy = 0; gy < 9; ++gy) {
        for (int gx = 0; gx < 6; ++gx) {
          if (gl[gy * 6 + gx]) fill(img, x + gx, y + gy, 1, 1, r, g, b);
        }
      }
      if (uni(0, 9) == 0) x += 7;
    }
  };
  fill(img, 0, H - 40, W, 40, 30, 32, 38);
  for (int i = 0; i < 12; ++i) fill(img, 10 + i * 48, H - 36, 32, 32, uni(60, 255), uni(60, 255), uni(60, 255));
  for (int win = 0; win < 7; ++win) {
    const int ww = uni(W / 5, W / 2), wh = uni(H / 5, H / 2);
    const int wx = uni(0, W - ww), wy = uni(0, H - 40 - wh);
    fill(img, wx - 1, wy - 1, ww + 2, wh + 2, 90, 90, 96);
    fill(img, wx, wy, ww, wh, 250, 250, 250);
    fill(img, wx, wy, ww, 30, 222, 225, 230);
    text(wx + 10, wy + 10, std::min(200, ww / 2), 20, 20, 20);
    for (int y = wy + 40; y + 12 < wy + wh - 40; y += 16) {
      if (uni(0, 99) < 20) continue;
      text(wx + 12, y, uni(ww / 4, ww - 30), uni(0, 60), uni(0, 60), uni(0, 120));
    }
    fill(img, wx + ww - 100, wy + wh - 34, 86, 26, 40, 110, 200);
    if (win % 3 == 0) {
      for (int y = 0; y < wh / 3; ++y) {
        for (int x = 0; x < ww / 3; ++x) {
          fill(img, wx + 20 + x, wy + 50 + y, 1, 1, static_cast<uint8_t>(128 + 100 * std::sin(x * 0.03)),
               static_cast<uint8_t>(128 + 90 * std::cos(y * 0.05)), static_cast<uint8_t>((x + y) % 256));
        }
      }
    }
  }
  return img;
}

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
  auto server = test::XvfbServer::start(1920, 1080, 24, {}, &why);
  if (!server) {
    state.SkipWithError(why.c_str());
    return;
  }
  test::ScopedEnv env;
  env.set("DISPLAY", server->display());
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  const RgbImage picture = desktop_picture(1920, 1080);
  xcb_connection_t* conn = show_picture(server->display(), picture);
  if (conn == nullptr) {
    state.SkipWithError("cannot connect to the X server");
    return;
  }
  // The pattern: a text line and a button edge of one window.
  const uint32_t px = 1200, py = 500;
  RgbImage pattern(64, 64);
  for (uint32_t y = 0; y < 64; ++y) std::memcpy(pattern.row(y), picture.at(px, py + y), 64 * 3);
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
