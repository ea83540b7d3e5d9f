// The chart in the real window on a private X server, asked for and
// captured over the real extension link, and read back from the capture file.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "app/window/app_harness.h"
#include "common/file_io.h"
#include "config/settings.h"
#include "dispatch/host_dispatch.h"
#include "png/png_codec.h"
#include "links/extension/ext_server.h"
#include "main/application.h"
#include "shared/shared_state.h"
#include "support/ocr_models.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/ws_test_client.h"
#include "support/xvfb.h"
#include "visual_check/visual_chart.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

using test::WsTestClient;
using test::XClient;
using namespace std::chrono_literals;

// The nonce asked for in the request; read_chart must decode exactly this value from the captured
// cells.
constexpr uint32_t kNonce = 0xA5A5A5A5u;
// The patch colours in chart order, as the extension expects them.
constexpr uint32_t kPatchColours[18] = {0x000000, 0xffffff, 0x404040, 0x808080, 0xc0c0c0, 0xff0000,
                                        0x00ff00, 0x0000ff, 0x00ffff, 0xff00ff, 0xffff00, 0x804020,
                                        0x208040, 0x402080, 0x80c0e0, 0xe080c0, 0xc0e080, 0x204060};

// A decoded RGB capture.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    // Rows are width × 3 bytes with no padding; x and y must lie inside the picture.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    // Packs one pixel as 0xRRGGBB so it compares directly with the colour constants.
    return uint32_t{rgb[i]} << 16 | uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
  }
};

struct Box {
  int left = 0;
  int top = 0;
  int right = 0;  // exclusive
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// Solid black squares at least `min_side` pixels wide inside `area`: the
// bounding boxes of black regions that fill their box and are as wide as tall.
std::vector<Box> black_squares(const Picture& picture, const Box& area, int min_side) {
  // seen spans the whole picture so indexes stay picture-wide, though only `area` is searched.
  std::vector<uint8_t> seen(static_cast<size_t>(picture.width) * picture.height, 0);
  std::vector<Box> squares;
  for (int y = area.top; y < area.bottom; ++y) {
    for (int x = area.left; x < area.right; ++x) {
      if (seen[static_cast<size_t>(y) * picture.width + x] || picture.at(x, y) != 0) continue;
      Box box{x, y, x + 1, y + 1};
      size_t count = 0;
      // Flood fill over 4-connected black pixels with an explicit stack, so large regions cannot
      // exhaust the call stack.
      std::vector<std::pair<int, int>> todo{{x, y}};
      seen[static_cast<size_t>(y) * picture.width + x] = 1;
      while (!todo.empty()) {
        auto [px, py] = todo.back();
        todo.pop_back();
        ++count;
        box = Box{std::min(box.left, px), std::min(box.top, py), std::max(box.right, px + 1), std::max(box.bottom, py + 1)};
        const std::pair<int, int> next[] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
        for (auto [nx, ny] : next) {
          if (nx < area.left || ny < area.top || nx >= area.right || ny >= area.bottom) continue;
          uint8_t& mark = seen[static_cast<size_t>(ny) * picture.width + nx];
          if (mark || picture.at(nx, ny) != 0) continue;
          mark = 1;
          todo.push_back({nx, ny});
        }
      }
      // A region counts only if it is wide enough, square within one pixel of rounding, and fills
      // its whole box (count equals area), which rejects L shapes and outlines. At scale 436/480
      // an anchor is about 24 × 0.908 ≈ 22 px, well above the 12 px limit.
      if (box.width() >= min_side && std::abs(box.width() - box.height()) <= 1 &&
          count == static_cast<size_t>(box.width()) * box.height()) {
        squares.push_back(box);
      }
    }
  }
  return squares;
}

// What the extension reads from a capture: the chart's corner and scale (from
// the anchors), the nonce and the colour of each patch's whole inside.
struct ChartReading {
  double origin_x = 0;
  double origin_y = 0;
  double scale = 0;  // pixels per chart unit
  uint32_t nonce = 0;
  std::vector<std::string> faults;
};

ChartReading read_chart(const Picture& picture, const Box& content) {
  ChartReading reading;
  // Anchors are 24 units wide, nonce cells 8, so at a readable scale only
  // anchors and the black patch pass 12 pixels; the anchors are the corners.
  const auto squares = black_squares(picture, content, 12);
  // With fewer than four candidates no corners can be chosen; the reading keeps scale 0 and
  // returns the fault.
  if (squares.size() < 4) {
    reading.faults.push_back("found " + std::to_string(squares.size()) + " large black squares");
    return reading;
  }
  auto extreme = [&](const std::function<int(const Box&)>& key) {
    return *std::min_element(squares.begin(), squares.end(), [&](const Box& a, const Box& b) { return key(a) < key(b); });
  };
  // The four extremes of ±left ±top pick the corner anchors; the black patch inside the chart is
  // never extreme on these sums.
  const Box top_left = extreme([](const Box& b) { return b.left + b.top; });
  const Box top_right = extreme([](const Box& b) { return -b.left + b.top; });
  const Box bottom_left = extreme([](const Box& b) { return b.left - b.top; });
  const Box bottom_right = extreme([](const Box& b) { return -b.left - b.top; });
  // The first and last anchor columns start 424 units apart (16 and 440), so their pixel distance
  // over 424 gives pixels per unit.
  reading.scale = (top_right.left - top_left.left) / 424.0;
  const double side = 24.0 * reading.scale;
  for (const Box& anchor : {top_left, top_right, bottom_left, bottom_right}) {
    // Each anchor is 24 units wide; 1.5 pixels allows for rounding at the edges.
    if (std::abs(anchor.width() - side) > 1.5) reading.faults.push_back("an anchor of the wrong size");
  }
  if (std::abs(bottom_left.top - top_left.top - 264.0 * reading.scale) > 1.5 ||
      std::abs(bottom_right.left - bottom_left.left - 424.0 * reading.scale) > 1.5 ||
      std::abs(bottom_right.top - top_right.top - 264.0 * reading.scale) > 1.5) {
    reading.faults.push_back("the anchors are not on the corners of the chart");
  }
  // The anchors sit 16 units in from the chart's corner.
  reading.origin_x = top_left.left - 16.0 * reading.scale;
  reading.origin_y = top_left.top - 16.0 * reading.scale;
  // Turns chart units into the pixel that contains them, by flooring rather than rounding.
  auto at_units = [&](double ux, double uy) {
    return picture.at(static_cast<int>(std::floor(reading.origin_x + ux * reading.scale)),
                      static_cast<int>(std::floor(reading.origin_y + uy * reading.scale)));
  };

  for (int i = 0; i < 32; ++i) {
    // Samples the centre of cell i, 4 units into its 8-unit square, away from its edges.
    const uint32_t cell = at_units(104 + 8 * i + 4, 24 + 4);
    if (cell == 0x000000) {
      // Black sets bit i, matching chart_layout's bit-i-to-cell-i order; white leaves it clear.
      reading.nonce |= 1u << i;
    } else if (cell != 0xFFFFFF) {
      reading.faults.push_back("cell " + std::to_string(i) + " is neither black nor white");
    }
  }

  for (int k = 0; k < 18; ++k) {
    // Patch k sits in column k % 6 and row k / 6, at the same unit offsets as chart_layout's
    // patches.
    const double left = reading.origin_x + (48 + 64 * (k % 6)) * reading.scale;
    const double top = reading.origin_y + (72 + 64 * (k / 6)) * reading.scale;
    const double patch = 48 * reading.scale;
    // Every pixel at least one pixel inside the patch's edges.
    for (int y = static_cast<int>(std::ceil(top + 1)); y < static_cast<int>(top + patch - 1); ++y) {
      for (int x = static_cast<int>(std::ceil(left + 1)); x < static_cast<int>(left + patch - 1); ++x) {
        if (picture.at(x, y) != kPatchColours[k]) {
          char text[96];
          std::snprintf(text, sizeof text, "patch %d: #%06X at %d,%d, expected #%06X", k, picture.at(x, y), x, y,
                        kPatchColours[k]);
          reading.faults.push_back(text);
          // Leaves both loops after the first wrong pixel, so each patch adds at most one fault.
          y = 1 << 30;
          break;
        }
      }
    }
  }
  return reading;
}

// An admitted extension connection to the app's own link.
std::unique_ptr<WsTestClient> connect_extension(uint16_t port) {
  // The handshake uses an extension origin and a hello marked as runner; the client counts as
  // admitted once hello_ok arrives.
  auto client = std::make_unique<WsTestClient>(test::connect_loopback(port));
  Status shaken = client->handshake("moz-extension://visual-check");
  EXPECT_TRUE(shaken.ok()) << (shaken ? "" : shaken.error().text());
  client->send_json({{"type", "hello"}, {"browser", "Firefox"}, {"version", "1"}, {"runner", true}});
  auto ok = client->next_of_type("hello_ok");
  EXPECT_TRUE(ok);
  return client;
}

// One "visual_chart" request and its reply ("visual_chart_result" or "error").
Json chart_request(WsTestClient& client, Json request) {
  request["type"] = "visual_chart";
  client.send_json(request);
  // Skips any other messages on the link; a closed connection gives a null Json, which fails the
  // caller's comparisons.
  for (;;) {
    auto reply = client.next_json();
    if (!reply) return Json();
    const Json type = (*reply)["type"];
    if (type == "visual_chart_result" || type == "error") return *reply;
  }
}

uint32_t wm_state(XClient& x, xcb_window_t window) {
  std::string bytes = x.property(window, x.atom("WM_STATE"));
  uint32_t state = 0;
  // The first 32-bit word of WM_STATE, read in host byte order; a missing property gives 0, which
  // matches neither awaited state.
  if (bytes.size() >= 4) std::memcpy(&state, bytes.data(), 4);
  return state;  // 1 normal, 3 iconic
}

// The real window on a private 1920 x 1080 screen managed by openbox, with
// the extension link that app_creator starts on a free port.
class ChartWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A 24-bit 1920 × 1080 screen, then a window manager on it, so WM_STATE and minimising behave
    // as on a desktop.
    xvfb_ = test::XvfbServer::start(1920, 1080, 24, {}, &why);
    ASSERT_TRUE(xvfb_) << why;
    wm_ = test::WindowManager::start(xvfb_->display(), &why);
    ASSERT_TRUE(wm_) << why;
    env_.set("DISPLAY", xvfb_->display());
    // With no Wayland display named and the session marked x11, the app runs on the private X
    // server.
    env_.unset("WAYLAND_DISPLAY");
    env_.set("XDG_SESSION_TYPE", "x11");
    // A stored self-test result: no self-test starts and blocks the check.
    std::filesystem::create_directories(home_.data_folder());
    std::ofstream(home_.data_folder() / "selftest.json") << "{}";
    Settings settings = default_settings();
    settings.mcpBridgePort = static_cast<uint16_t>(test::free_loopback_port() - 1);
    shared = std::make_shared<SharedState>(settings);
    // extension_link_port derives the link's port from the bridge port; the tests read it back
    // instead of recomputing it.
    link_port = extension_link_port(settings.mcpBridgePort);
  }

  // Opens the window (minimised first when asked) and runs `steps` beside it;
  // closes it on every way out of `steps`, so the window always returns.
  void with_window(bool minimised, const std::function<void(XClient&, xcb_window_t)>& steps) {
    if (minimised) {
      // The app starts minimised when this variable says so; the driver below then waits for the
      // iconic state.
      env_.set("OSR_APP_WINDOW", "minimized");
    } else {
      env_.unset("OSR_APP_WINDOW");
    }
    const uint32_t first_state = minimised ? 3 : 1;
    // run_window below blocks the calling thread until the window closes, so the steps run on a
    // second thread.
    std::thread driver([&] {
      XClient x(xvfb_->display());
      std::optional<xcb_window_t> window;
      test::poll_until(
          [&] {
            auto found = x.windows_titled(test::kAppTitle);
            if (!found.empty()) window = found.front();
            return window && wm_state(x, *window) == first_state;
          },
          30s);
      ASSERT_TRUE(window) << "the window did not appear";
      // Its destructor asks the window to close on every way out of steps, including a failed
      // ASSERT, so run_window returns and join ends.
      struct Closer {
        XClient& x;
        xcb_window_t window;
        ~Closer() { x.ask_to_close(window); }
      } closer{x, *window};
      ASSERT_EQ(wm_state(x, *window), first_state);
      steps(x, *window);
    });
    // Runs the app window with the shared state that the tests also read, such as the log and
    // chart_request.
    Status result = run_window(app_window_options(), app_creator(shared, {"ostrel-app"}));
    driver.join();
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
  }

  // An admitted extension connection once the link listens.
  std::unique_ptr<WsTestClient> extension() {
    // The log line that says the link listens is the sign that connecting can succeed.
    const std::string listening = "extension endpoint listening on ws://127.0.0.1:" + std::to_string(link_port) + "/";
    EXPECT_TRUE(test::poll_until(
        [&] {
          auto log = shared->log_entries.lock();
          return std::any_of(log->begin(), log->end(), [&](const LogEntry& e) { return e.text == listening; });
        },
        10s));
    return connect_extension(link_port);
  }

  std::shared_ptr<SharedState> shared;
  uint16_t link_port = 0;

 private:
  test::TempHome home_;
  test::ScopedEnv env_;
  std::unique_ptr<test::XvfbServer> xvfb_;
  std::unique_ptr<test::WindowManager> wm_;
};

TEST_F(ChartWindowTest, ShownCapturedReadBackAndCancelledOverTheLink) {
  with_window(false, [&](XClient& x, xcb_window_t window) {
    auto client = extension();
    // A fresh show answers at once, not yet ready, with scale 0 and no error.
    Json shown = chart_request(*client, {{"id", "chart-1"}, {"action", "show"}, {"nonce", kNonce}});
    EXPECT_EQ(shown, (Json{{"type", "visual_chart_result"},
                           {"id", "chart-1"},
                           {"result", {{"error", ""}, {"ready", false}, {"scale", 0.0}}}}));
    Json status;
    EXPECT_TRUE(test::poll_until(
        [&] {
          // Each poll is its own status request; ready turns true once the chart has been drawn.
          status = chart_request(*client, {{"id", "poll"}, {"action", "status"}});
          return status["result"]["ready"] == true;
        },
        10s))
        << status;
    EXPECT_EQ(status["result"]["error"], "");

    Json captured = chart_request(*client, {{"id", "chart-2"}, {"action", "capture"}});
    ASSERT_EQ(captured["type"], "visual_chart_result") << captured;
    EXPECT_EQ(captured["id"], "chart-2");
    const Json& capture = captured["result"]["capture"];
    EXPECT_EQ(capture["width"], 1920);
    EXPECT_EQ(capture["height"], 1080);
    // The capture covers the whole screen from its left edge, at 96 dpi.
    EXPECT_EQ(capture["x"], 0.0);
    EXPECT_EQ(capture["dpi"], 96.0);
    auto bytes = read_file_bytes(capture.value("path", ""));
    ASSERT_TRUE(bytes) << capture;
    auto decoded = decode_png(*bytes, PixelLayout::Rgb);
    ASSERT_TRUE(decoded) << decoded.error().text();
    const Picture picture{static_cast<int>(decoded->width), static_cast<int>(decoded->height), decoded->pixels};
    // OSTREL_CHART_SHOT=path keeps the capture.
    if (const char* keep = std::getenv("OSTREL_CHART_SHOT")) {
      std::ofstream(keep, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }

    auto geometry = x.geometry(window);
    ASSERT_TRUE(geometry);
    // The window's area in the capture becomes the search box, so black squares elsewhere on
    // screen are ignored.
    const Box content{geometry->x, geometry->y, geometry->x + geometry->width, geometry->y + geometry->height};
    const ChartReading reading = read_chart(picture, content);
    EXPECT_TRUE(reading.faults.empty()) << ::testing::PrintToString(reading.faults);
    EXPECT_EQ(reading.nonce, kNonce);
    // The window is 460 pt wide at 1 pixel per point: (460 - 24) / 480, centred.
    EXPECT_NEAR(reading.scale, 436.0 / 480.0, 0.005);
    EXPECT_NEAR(captured["result"]["scale"].get<double>(), 436.0 / 480.0, 1e-6);
    // The chart, 436 px wide, is centred in 460 px, so it starts (460 − 436)/2 = 12 px in.
    EXPECT_NEAR(reading.origin_x - content.left, (460 - 436.0) / 2, 1.5);

    // The button's label fits it (90 x 24 points at one pixel per point, 30
    // above the bottom edge): it reads whole, centred between the button's
    // outlines, clear of them.
    {
      test::TestOcrModels models;
      // A 90-point button spans left..left + 89, centred on the window, with its top 30 px above
      // the bottom edge.
      const int left = geometry->width / 2 - 45, right = left + 89, top = geometry->height - 30;
      std::string label;
      int ink_left = -1, ink_right = -1;
      EXPECT_TRUE(test::poll_until(
          [&] {
            const test::Shot shot = x.capture(window, 0, 0, geometry->width, geometry->height);
            // The OCR area reaches 10 px past each side and 4 px above, so a label that overflowed
            // its button would still be read.
            label = test::shot_text(shot, left - 10, top - 4, right + 10, top + 28);
            ink_left = ink_right = -1;
            // Scans inside the outlines, skipping the first columns and rows where the outline is
            // drawn; a pixel is ink when r + g + b ≤ 480.
            for (int py = top + 3; py < top + 21; ++py) {
              for (int px = left + 1; px < right; ++px) {
                const test::Rgb8 c = shot.at(px, py);
                if (c.r + c.g + c.b > 3 * 160) continue;
                ink_left = ink_left < 0 ? px : std::min(ink_left, px);
                ink_right = std::max(ink_right, px);
              }
            }
            // Polls until the label reads whole and ink was found, because the button may not have
            // been painted yet.
            if (label != "Cancel check" || ink_left <= 0) return false;
            // OSTREL_DOCS_DIR=folder keeps a picture of the window.
            if (const char* dir = std::getenv("OSTREL_DOCS_DIR")) {
              auto png = encode_png(shot.rgba, shot.width, shot.height, PixelLayout::Rgba, 3780);
              if (png) std::ofstream(std::string(dir) + "/chart.png", std::ios::binary).write(
                  reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
            }
            return true;
          },
          10s))
          << label;
      // The ink must keep at least 3 px from each outline and be off centre by at most 2 px.
      const int gap_left = ink_left - left, gap_right = right - ink_right;
      EXPECT_GE(std::min(gap_left, gap_right), 3) << "ink " << ink_left << ".." << ink_right;
      EXPECT_LE(std::abs(gap_left - gap_right), 2) << gap_left << " vs " << gap_right;
    }

    // "Cancel check" ends the chart; a capture is then refused.
    auto clicked = host_dispatch("send_mouse_event", {{"type", 3},
                                                       {"button", 0},
                                                       {"x", geometry->x + geometry->width / 2},
                                                       {"y", geometry->y + geometry->height - 18}});
    EXPECT_TRUE(clicked) << clicked.error().text();
    // The chart request loses its expiry when the check ends, which makes the next capture fail.
    EXPECT_TRUE(test::poll_until([&] { return !shared->chart_request.copy().expiry; }, 10s));
    EXPECT_EQ(chart_request(*client, {{"id", "chart-3"}, {"action", "capture"}}),
              (Json{{"type", "error"}, {"id", "chart-3"}, {"message", "The desktop chart is not ready. "}}));
  });
}

TEST_F(ChartWindowTest, ShowBringsAMinimisedWindowBack) {
  with_window(true, [&](XClient& x, xcb_window_t window) {
    // Drives the chart straight through the shared state, without an extension link.
    ASSERT_TRUE(visual_chart_action(*shared, 1, Json{{"action", "show"}, {"nonce", 1}}));
    // A show must turn the iconic window back to normal and make it viewable.
    EXPECT_TRUE(test::poll_until([&] { return wm_state(x, window) == 1 && x.viewable(window); }, 10s));
    // Two drawn frames show the chart is painted after the window comes back, not only requested.
    EXPECT_TRUE(test::poll_until([&] { return shared->chart_request.copy().frames_drawn >= 2; }, 10s));
  });
}

}  // namespace
}  // namespace ostrel
