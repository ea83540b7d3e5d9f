// Captures of a real X server: what a test window painted must come back
// pixel for pixel, through MIT-SHM and through plain GetImage.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "backend/x11_backend.h"
#include "capture/capture_cache.h"
#include "common/wall_clock.h"
#include "dispatch/host_dispatch.h"
#include "platform/wayland/session_type.h"
#include "platform/x11/screen_capture.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/process_state.h"
#include "support/test_window.h"
#include "support/thread_names.h"
#include "support/timing.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

// As the program does (app_main), this test program ignores SIGPIPE: a
// capture worker left behind on a server that did not answer goes on once
// the server does, and its next request may be written after the test has
// stopped that server. libxcb writes with writev, so the write to the closed
// socket raises SIGPIPE; ignored, it fails and breaks the connection.
[[maybe_unused]] const bool kCaptureTestsIgnoreSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

using test::PrivateDisplay;
using test::Rgb;
using test::TestWindow;
using Clock = std::chrono::steady_clock;

std::unique_ptr<TestWindow> window_at(const PrivateDisplay& display, int x, int y, int w, int h) {
  TestWindow::Options o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.override_redirect = true;
  std::string why;
  auto window = TestWindow::create(display.name(), o, &why);
  EXPECT_TRUE(window) << why;
  return window;
}

Rgb rgb_at(const RgbImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.at(x, y);
  return Rgb{p[0], p[1], p[2]};
}

Rgb rgba_at(const RgbaImage& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
  return Rgb{p[0], p[1], p[2]};
}

// Every pixel of the area equals the window's painting at the same offset.
void expect_matches_window(const AreaCapture& cap, const TestWindow& window, int wx, int wy) {
  for (uint32_t y = 0; y < cap.image.height; ++y) {
    for (uint32_t x = 0; x < cap.image.width; ++x) {
      Rgb want = window.painted(cap.x - wx + static_cast<int>(x), cap.y - wy + static_cast<int>(y));
      ASSERT_EQ(rgb_at(cap.image, x, y), want) << "at " << x << "," << y;
    }
  }
}

// true: the server offers MIT-SHM; false: it does not, so captures use GetImage.
class CaptureTest : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> server_args() const {
    return GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "MIT-SHM"};
  }
};

TEST_P(CaptureTest, DisplayAndAreaShowWhatTheWindowPainted) {
  PrivateDisplay display(1920, 1080, server_args());
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 300, 200, 400, 300);
  ASSERT_TRUE(window);
  window->draw_pattern(7);
  window->fill_rect(0, 0, 10, 10, Rgb{255, 0, 0});

  auto frame = capture_display(std::nullopt);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->image.width, 1920u);
  EXPECT_EQ(frame->image.height, 1080u);
  EXPECT_EQ(frame->scale, 1.0);
  EXPECT_EQ(frame->origin_x, 0);
  EXPECT_FALSE(frame->stream_meta);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      ASSERT_EQ(rgba_at(frame->image, 300 + x, 200 + y), window->painted(x, y)) << x << "," << y;
    }
  }
  // Alpha is opaque throughout.
  for (size_t i = 3; i < frame->image.pixels.size(); i += 4 * 997) ASSERT_EQ(frame->image.pixels[i], 255);

  auto area = capture_area_cached(310, 220, 64, 48);
  ASSERT_TRUE(area) << area.error().text();
  EXPECT_EQ(area->x, 310);
  EXPECT_EQ(area->y, 220);
  EXPECT_EQ(area->image.width, 64u);
  EXPECT_EQ(area->image.height, 48u);
  expect_matches_window(*area, *window, 300, 200);

  // A repaint shows up in the next capture.
  window->fill(Rgb{1, 2, 3});
  area = capture_area_cached(310, 220, 64, 48);
  ASSERT_TRUE(area);
  EXPECT_EQ(rgb_at(area->image, 5, 5), (Rgb{1, 2, 3}));
}

// A frame that ended leaves its pixels for the next capture, which writes
// every one of them again.
TEST_P(CaptureTest, ANewFrameIsWrittenIntoTheLastOnesPixels) {
  PrivateDisplay display(640, 480, server_args());
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 640, 480);
  ASSERT_TRUE(window);
  window->draw_pattern(3);
  const uint8_t* first_pixels = nullptr;
  {
    auto frame = capture_display(std::nullopt);
    ASSERT_TRUE(frame) << frame.error().text();
    first_pixels = frame->image.pixels.data();
  }
  window->draw_pattern(11);
  auto frame = capture_display(std::nullopt);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->image.pixels.data(), first_pixels);
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) ASSERT_EQ(rgba_at(frame->image, x, y), window->painted(x, y)) << x << "," << y;
  }
  for (size_t i = 3; i < frame->image.pixels.size(); i += 4) ASSERT_EQ(frame->image.pixels[i], 255) << i;
}

// The image comes in strips of rows, the last one shorter here; every strip
// lands in its place, in the first capture and in the next. Through MIT-SHM
// the strips take turns in one small segment, whatever the display's size.
TEST_P(CaptureTest, EveryStripOfTheDisplayLandsInItsPlace) {
  PrivateDisplay display(1920, 1090, server_args());
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 1920, 1090);
  ASSERT_TRUE(window);
  for (int pattern : {5, 13}) {
    window->draw_pattern(pattern);
    auto frame = capture_display(std::nullopt);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_EQ(frame->image.height, 1090u);
    for (int y = 0; y < 1090; ++y) {
      for (int x = 0; x < 1920; ++x) ASSERT_EQ(rgba_at(frame->image, x, y), window->painted(x, y)) << x << "," << y;
    }
  }
  if (!GetParam()) return;
  std::ifstream maps("/proc/self/maps");
  int segments = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("ostrel-capture") == std::string::npos) continue;
    ++segments;
    const auto dash = line.find('-');
    const uint64_t begin = std::stoull(line.substr(0, dash), nullptr, 16);
    const uint64_t end = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
    EXPECT_LE(end - begin, uint64_t{1} << 20) << line;
  }
  EXPECT_EQ(segments, 1);
}

// An area is read alone, and answers what the frame of its display shows
// there: the same place, size and pixels, clipped at the screen's and the
// monitor's edges alike, on a monitor whose scaled origin rounds off its
// first pixel too. Only the area's pixels cross from the server. Same mode
// then serves the area again.
TEST_P(CaptureTest, AnAreaIsReadAloneAsItsDisplaysFrameShowsIt) {
  PrivateDisplay display(1920, 1080, server_args());
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 1920, 1080);
  ASSERT_TRUE(window);
  window->draw_pattern(9);
  struct Area {
    int32_t x, y;
    uint32_t w, h;
  };
  struct Setup {
    const char* what;
    const char* monitor;  // as xrandr --setmonitor takes it; none: the screen's own
    int dpi;              // none when 0
    std::vector<Area> areas;
  } setups[] = {
      {"the screen's monitor",
       nullptr,
       0,
       {{310, 220, 64, 48},
        {60, 540, 1800, 1},    // one row
        {1900, 1070, 50, 30},  // past the right and bottom edges
        {-20, -10, 50, 40},    // past the left and top edges
        {-5, -5, 2000, 1100},  // around the whole screen
        {1920, 0, 10, 10},     // beside it
        {100, 100, 4294967280u, 1}}},  // its right edge, a 32-bit sum, lies left of it
      {"a monitor past the screen's corner",
       "800/200x600/150+1500+700",
       0,
       {{1490, 710, 30, 10},     // across the monitor's left edge
        {1600, 800, 400, 400},   // past the screen's edges
        {10, 10, 20, 20}}},      // off the monitor
      // Its origin is 666 logical units, whose pixels begin at 999 while the
      // monitor's begin at 1000: its frame lies at (999, 699).
      {"a monitor at scale 1.5",
       "800/200x300/100+1000+700",
       144,
       {{999, 699, 10, 10}, {1790, 990, 20, 20}, {1000, 600, 30, 200}}},
  };
  const CaptureMode previous = set_capture_mode("latest");
  for (const auto& setup : setups) {
    SCOPED_TRACE(setup.what);
    if (setup.dpi != 0) display.set_dpi(setup.dpi);
    if (setup.monitor != nullptr) {
      ASSERT_EQ(test::run_with_display(display.name(), std::string("xrandr --delmonitor part >/dev/null 2>&1; ") +
                                                           "xrandr --setmonitor part " + setup.monitor +
                                                           " screen >/dev/null"),
                0);
    }
    clear_display_cache();
    for (const Area& a : setup.areas) {
      SCOPED_TRACE(testing::Message() << a.x << "," << a.y << " " << a.w << "x" << a.h);
      auto frame = capture_display(DisplayHint{a.x, a.y, static_cast<int32_t>(a.w), static_cast<int32_t>(a.h)});
      ASSERT_TRUE(frame) << frame.error().text();
      const int64_t ox = std::llround(frame->origin_x * frame->scale);
      const int64_t oy = std::llround(frame->origin_y * frame->scale);
      const int64_t right = static_cast<int32_t>(static_cast<uint32_t>(a.x) + a.w);
      const int64_t bottom = static_cast<int32_t>(static_cast<uint32_t>(a.y) + a.h);
      const int64_t left = std::max<int64_t>(a.x, ox);
      const int64_t top = std::max<int64_t>(a.y, oy);
      const int64_t width = std::min<int64_t>(right, ox + frame->image.width) - left;
      const int64_t height = std::min<int64_t>(bottom, oy + frame->image.height) - top;

      const uint64_t pixels_before = x11_capture_counts().pixels;
      auto cap = capture_area_cached(a.x, a.y, a.w, a.h);
      const uint64_t pixels_read = x11_capture_counts().pixels - pixels_before;
      if (width <= 0 || height <= 0) {
        ASSERT_FALSE(cap);
        EXPECT_EQ(cap.error().text(), "capture_failed: region lies outside every display");
        EXPECT_EQ(pixels_read, 0u);
        continue;
      }
      ASSERT_TRUE(cap) << cap.error().text();
      EXPECT_EQ(cap->x, left);
      EXPECT_EQ(cap->y, top);
      ASSERT_EQ(cap->image.width, width);
      ASSERT_EQ(cap->image.height, height);
      EXPECT_EQ(pixels_read, static_cast<uint64_t>(width * height));
      for (uint32_t y = 0; y < cap->image.height; ++y) {
        for (uint32_t x = 0; x < cap->image.width; ++x) {
          ASSERT_EQ(rgb_at(cap->image, x, y), rgba_at(frame->image, static_cast<uint32_t>(left - ox + x),
                                                      static_cast<uint32_t>(top - oy + y)))
              << "at " << x << "," << y;
        }
      }

      set_capture_mode("same");
      const uint64_t id = last_capture_info().capture_id;
      auto again = capture_area_cached(cap->x, cap->y, cap->image.width, cap->image.height);
      set_capture_mode("latest");
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->x, cap->x);
      EXPECT_EQ(again->y, cap->y);
      EXPECT_EQ(again->image, cap->image);
      EXPECT_EQ(last_capture_info().capture_id, id);
    }
  }
  restore_capture_mode(previous);
}

INSTANTIATE_TEST_SUITE_P(ShmAndGetImage, CaptureTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

// While the screen is resized its monitor may for a moment reach past the
// screen. What the screen shows of it is read, through the segment as before
// and after: nothing counts against the segment.
TEST(CaptureAfterResize, AMonitorPastTheScreenIsReadThroughTheSegment) {
  PrivateDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 1920, 1080);
  ASSERT_TRUE(window);
  const auto shared_before = x11_capture_counts().shared;
  ASSERT_TRUE(capture_display(std::nullopt));
  ASSERT_EQ(x11_capture_counts().shared, shared_before + 1) << "the server offers MIT-SHM";

  const X11CaptureCounts before = x11_capture_counts();
  for (const bool wide : {true, false}) {
    SCOPED_TRACE(wide ? "wider than the screen" : "as wide as the screen");
    // The monitor of the screen's output, 200 pixels wider than the screen.
    const char* command = wide ? "xrandr --setmonitor wide 2120/500x1080/280+0+0 screen >/dev/null"
                               : "xrandr --delmonitor wide";
    ASSERT_EQ(test::run_with_display(display.name(), command), 0);
    clear_display_cache();
    for (int i = 0; i < 2; ++i) {
      auto frame = capture_display(std::nullopt);
      ASSERT_TRUE(frame) << frame.error().text();
      ASSERT_EQ(frame->image.width, 1920u);
      EXPECT_EQ(rgba_at(frame->image, 1919, 1079), window->painted(1919, 1079));
    }
  }
  const X11CaptureCounts after = x11_capture_counts();
  EXPECT_EQ(after.shared - before.shared, 4u);
  EXPECT_EQ(after.plain - before.plain, 0u);
}

// A RandR monitor may reach past the screen: made wider than it, or placed
// partly off it. Its display is the part the screen shows, and captures and
// pixel reads of that part are exact.
TEST(CaptureBeyondTheScreen, AMonitorIsClippedToTheScreen) {
  PrivateDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 0, 0, 1920, 1080);
  ASSERT_TRUE(window);
  window->draw_pattern(11);
  struct Case {
    const char* monitor;  // as xrandr --setmonitor takes it
    RectI32 shown;
  } cases[] = {
      {"3840/500x1080/300+0+0", {0, 0, 1920, 1080}},     // twice as wide as the screen
      {"1000/300x500/200+-100+-50", {0, 0, 900, 450}},   // partly left of and above it
      {"800/200x600/150+1500+700", {1500, 700, 420, 380}},  // past its right and bottom edges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor);
    ASSERT_EQ(test::run_with_display(display.name(), std::string("xrandr --setmonitor edge ") + c.monitor + " screen >/dev/null"),
              0);
    clear_display_cache();
    auto list = host_dispatch("get_display_list", Json::object());
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 1u);
    const Json& d = (*list)[0];
    EXPECT_EQ(d["x"], c.shown.x);
    EXPECT_EQ(d["y"], c.shown.y);
    EXPECT_EQ(d["width"], c.shown.width);
    EXPECT_EQ(d["height"], c.shown.height);

    auto frame = capture_display(std::nullopt);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_EQ(frame->image.width, static_cast<uint32_t>(c.shown.width));
    ASSERT_EQ(frame->image.height, static_cast<uint32_t>(c.shown.height));
    for (int y = 0; y < c.shown.height; ++y) {
      for (int x = 0; x < c.shown.width; ++x) {
        ASSERT_EQ(rgba_at(frame->image, x, y), window->painted(c.shown.x + x, c.shown.y + y)) << x << "," << y;
      }
    }
    auto area = capture_area_cached(c.shown.x + 10, c.shown.y + 20, 64, 48);
    ASSERT_TRUE(area) << area.error().text();
    EXPECT_EQ(area->x, c.shown.x + 10);
    expect_matches_window(*area, *window, 0, 0);

    const int corner_x = c.shown.x + c.shown.width - 1;
    const int corner_y = c.shown.y + c.shown.height - 1;
    auto read = host_dispatch("read_pixels",
                              Json{{"area", {{"x", corner_x}, {"y", corner_y}, {"width", 4}, {"height", 4}}}});
    ASSERT_TRUE(read) << read.error().text();
    const Rgb want = window->painted(corner_x, corner_y);
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", want.r, want.g, want.b);
    EXPECT_EQ((*read)["colors"], Json::array({hex}));  // the display ends at the corner
    ASSERT_EQ(test::run_with_display(display.name(), "xrandr --delmonitor edge"), 0);
  }
}

TEST(CaptureArea, ClipsAtTheDisplayEdges) {
  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  auto left = window_at(display, 0, 0, 100, 100);
  auto right = window_at(display, 1180, 620, 100, 100);
  ASSERT_TRUE(left && right);
  left->draw_pattern(1);
  right->draw_pattern(2);
  set_capture_mode("latest");

  struct Case {
    int32_t x, y;
    uint32_t w, h;
    int32_t want_x, want_y;
    uint32_t want_w, want_h;
  } cases[] = {
      {1250, 690, 60, 50, 1250, 690, 30, 30},    // past the right and bottom edges: at the requested corner
      {-20, -10, 50, 40, 0, 0, 30, 30},          // past the left and top edges: at the clipped corner
      {1240, -5, 100, 20, 1240, 0, 40, 15},
  };
  for (const auto& c : cases) {
    auto cap = capture_area_cached(c.x, c.y, c.w, c.h);
    ASSERT_TRUE(cap) << cap.error().text();
    EXPECT_EQ(cap->x, c.want_x);
    EXPECT_EQ(cap->y, c.want_y);
    EXPECT_EQ(cap->image.width, c.want_w);
    EXPECT_EQ(cap->image.height, c.want_h);
  }
  auto cap = capture_area_cached(1250, 690, 60, 50);
  ASSERT_TRUE(cap);
  expect_matches_window(*cap, *right, 1180, 620);
  cap = capture_area_cached(-20, -10, 50, 40);
  ASSERT_TRUE(cap);
  expect_matches_window(*cap, *left, 0, 0);
}

TEST(CaptureArea, RefusesAreasOutsideEveryDisplayAndEmptyAreas) {
  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  const uint64_t before = last_capture_info().capture_id;
  for (auto [x, y] : {std::pair{1280, 0}, {0, 720}, {-200, 100}, {5000, 5000}}) {
    auto cap = capture_area_cached(x, y, 50, 50);
    ASSERT_FALSE(cap);
    EXPECT_EQ(cap.error().text(), "capture_failed: region lies outside every display");
  }
  auto empty = capture_area_cached(10, 10, 0, 5);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "capture_failed: empty region");
  // Failed captures leave the record alone.
  EXPECT_EQ(last_capture_info().capture_id, before);

  // The failed attempts still count for pacing; the empty one does not.
  auto entries = pacing_entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().x, 5000);
}

TEST(CapturePacing, WaitsOnlyForLargelyTheSameAreaWithinAFrame) {
  const auto frame = std::chrono::nanoseconds(16'666'667);
  const auto now = Clock::now();
  const RecentCapture entry{100, 100, 50, 50, now - std::chrono::milliseconds(6)};
  struct Case {
    int32_t x;
    bool waits;
  } cases[] = {{100, true}, {110, true} /* IoU 2000/3000 */, {125, false} /* IoU 1250/3750 */, {200, false}};
  for (const auto& c : cases) {
    auto wait = pacing_wait_for(c.x, 100, 50, 50, entry, now);
    ASSERT_EQ(wait.has_value(), c.waits) << c.x;
    if (wait) {
      EXPECT_EQ(*wait, frame - std::chrono::milliseconds(6));
    }
  }
  // A frame later nothing waits; an entry from the future counts as just made.
  EXPECT_FALSE(pacing_wait_for(100, 100, 50, 50, entry, now + std::chrono::milliseconds(11)));
  EXPECT_EQ(pacing_wait_for(100, 100, 50, 50, RecentCapture{100, 100, 50, 50, now + std::chrono::seconds(1)}, now),
            frame);
  EXPECT_FALSE(pacing_wait_for(100, 100, 0, 0, RecentCapture{100, 100, 0, 0, now}, now));
}

TEST(CapturePacing, SecondCaptureOfAnAreaComesAFrameAfterTheFirst) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  test::ManualClock clock;
  ASSERT_TRUE(capture_area_cached(100, 100, 50, 50, clock));
  const auto first_done = clock.now();
  ASSERT_TRUE(capture_area_cached(110, 100, 50, 50, clock));
  EXPECT_GE(clock.now() - first_done, std::chrono::nanoseconds(16'666'667));
}

bool has_entry(int32_t x, int32_t y, int32_t w, int32_t h) {
  for (const auto& e : pacing_entries()) {
    if (e.x == x && e.y == y && e.width == w && e.height == h) return true;
  }
  return false;
}

TEST(CapturePacing, ListKeepsSixteenDistinctAreas) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(capture_area_cached(i * 30, 0, 20, 20));
  EXPECT_EQ(pacing_entries().size(), 16u);
  EXPECT_FALSE(has_entry(0, 0, 20, 20));
  EXPECT_TRUE(has_entry(16 * 30, 0, 20, 20));
  // The same area again replaces its entry, now the newest.
  ASSERT_TRUE(capture_area_cached(30, 0, 20, 20));
  auto entries = pacing_entries();
  EXPECT_EQ(entries.size(), 16u);
  EXPECT_EQ(entries.back().x, 30);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.x == 30; }), 1);

  // Latest mode adds nothing; new mode paces like the default.
  auto previous = set_capture_mode("latest");
  ASSERT_TRUE(capture_area_cached(600, 400, 10, 10));
  EXPECT_FALSE(has_entry(600, 400, 10, 10));
  set_capture_mode("new");
  ASSERT_TRUE(capture_area_cached(600, 400, 10, 10));
  EXPECT_TRUE(has_entry(600, 400, 10, 10));
  restore_capture_mode(previous);
}

TEST(CaptureModes, SameServesTheRetainedAreaWithoutCapturing) {
  PrivateDisplay display(800, 600);
  ASSERT_TRUE(display.ok());
  auto window = window_at(display, 100, 100, 200, 200);
  ASSERT_TRUE(window);
  window->draw_pattern(3);
  auto first = capture_area_cached(120, 130, 80, 60);
  ASSERT_TRUE(first);
  const uint64_t id = last_capture_info().capture_id;
  window->fill(Rgb{9, 9, 9});  // the screen changes; the retained pixels do not

  auto previous = set_capture_mode("same");
  auto sub = capture_area_cached(130, 140, 20, 10);
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(sub->x, 130);
  EXPECT_EQ(sub->y, 140);
  for (uint32_t y = 0; y < 10; ++y) {
    for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(rgb_at(sub->image, x, y), rgb_at(first->image, 10 + x, 10 + y));
  }
  EXPECT_EQ(last_capture_info().capture_id, id);
  auto whole = capture_area_cached(120, 130, 80, 60);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->image, first->image);

  for (auto [x, y, w, h] : {std::tuple{119, 130, 10u, 10u}, {120, 130, 81u, 60u}, {190, 180, 11u, 10u}}) {
    auto beyond = capture_area_cached(x, y, w, h);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text(), "capture_same_unavailable: the previous synchronous capture does not cover this request");
  }
  auto display_in_same = capture_display(std::nullopt);
  ASSERT_FALSE(display_in_same);
  EXPECT_EQ(display_in_same.error().text(),
            "capture_same_unavailable: this full-display capture path does not retain frames; use an area-scoped "
            "colour/OCR probe");
  restore_capture_mode(previous);

  // A full-display capture empties the retained area.
  ASSERT_TRUE(capture_display(std::nullopt));
  set_capture_mode("same");
  auto after = capture_area_cached(130, 140, 20, 10);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "capture_same_unavailable: the previous synchronous capture does not cover this request");
  restore_capture_mode(previous);
}

TEST(CaptureModes, AreModePerThreadAndNamedExactly) {
  struct Case {
    const char* name;
    CaptureMode mode;
  } cases[] = {{"latest", CaptureMode::Latest}, {"new", CaptureMode::New},  {"same", CaptureMode::Same},
               {"Same", CaptureMode::Default},  {"", CaptureMode::Default}, {"default", CaptureMode::Default}};
  for (const auto& c : cases) {
    set_capture_mode(c.name);
    EXPECT_EQ(current_capture_mode(), c.mode) << c.name;
  }
  set_capture_mode("same");
  CaptureMode other = CaptureMode::Same;
  std::thread([&] { other = current_capture_mode(); }).join();
  EXPECT_EQ(other, CaptureMode::Default);
  EXPECT_EQ(set_capture_mode("latest"), CaptureMode::Same);
}

TEST(CaptureModes, NewModeDoesNotWaitUnderX11) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  set_capture_mode("new");
  test::ManualClock clock;
  ASSERT_TRUE(capture_area_cached(0, 0, 10, 10, clock));
  clock.sleep_for(std::chrono::milliseconds(30));
  auto t0 = clock.now();
  ASSERT_TRUE(capture_area_cached(0, 0, 10, 10, clock));
  EXPECT_LT(clock.now() - t0, std::chrono::milliseconds(200));
}

TEST(CaptureMetadata, EveryX11CaptureGetsANewIdAndNoTime) {
  PrivateDisplay display(640, 480);
  ASSERT_TRUE(display.ok());
  auto a = last_capture_info();
  ASSERT_TRUE(capture_area_cached(0, 0, 10, 10));
  auto b = last_capture_info();
  ASSERT_TRUE(capture_display(std::nullopt));
  auto c = last_capture_info();
  EXPECT_EQ(b.capture_id, a.capture_id + 1);
  EXPECT_EQ(c.capture_id, b.capture_id + 1);
  EXPECT_FALSE(c.capture_time_ms);
  EXPECT_FALSE(c.capture_age_ms);
}

TEST(CaptureMetadata, RecordKeepsIdForTheSameStreamFrame) {
  const uint64_t start = last_capture_info().capture_id;
  const double t = wall_clock_ms_f64() - 500;
  record_last_capture(CaptureMeta{77, t});
  EXPECT_EQ(last_capture_info().capture_id, start + 1);
  record_last_capture(CaptureMeta{77, t + 10});
  auto same = last_capture_info();
  EXPECT_EQ(same.capture_id, start + 1);
  EXPECT_EQ(same.capture_time_ms, t + 10);
  ASSERT_TRUE(same.capture_age_ms);
  EXPECT_GT(*same.capture_age_ms, 400);
  EXPECT_LT(*same.capture_age_ms, 60'000);
  EXPECT_EQ(last_capture_frame_token(), 77u);

  record_last_capture(CaptureMeta{78, wall_clock_ms_f64() + 60'000});  // a frame time in the future
  EXPECT_EQ(last_capture_info().capture_age_ms, 0.0);

  record_last_capture(std::nullopt);
  record_last_capture(std::nullopt);
  auto none = last_capture_info();
  EXPECT_EQ(none.capture_id, start + 4);
  EXPECT_FALSE(none.capture_time_ms);
  EXPECT_FALSE(none.capture_age_ms);
  EXPECT_EQ(last_capture_frame_token(), 0u);
}

TEST(CaptureBackend, TimesOutOnAHungServerAndRecovers) {
  PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  ASSERT_TRUE(capture_display(std::nullopt));  // fills the display cache
  // Another client grabs the server: every request of the capture waits.
  xcb_connection_t* grabber = test::connect_display(display.name());
  xcb_grab_server(grabber);
  free(xcb_get_input_focus_reply(grabber, xcb_get_input_focus(grabber), nullptr));
  auto t0 = Clock::now();
  auto hung = capture_display_frame(std::nullopt);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(),
            "capture_timeout: the compositor did not answer within 15s — on GNOME Wayland the screenshot portal is "
            "likely waiting for an on-screen permission dialog (Wayland portal capture is pending work; use an X11 "
            "session for now)");
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
  xcb_ungrab_server(grabber);
  xcb_disconnect(grabber);
  auto again = capture_display_frame(std::nullopt);
  EXPECT_TRUE(again) << again.error().text();
}

// A stopped server takes connections, but every request waits.
using StoppedServer = test::StoppedProcess;

TEST(CaptureBackend, StoppedServerTimesOutWhetherOrNotTheDisplayListIsFresh) {
  PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  constexpr auto kLimit = std::chrono::milliseconds(300);
  set_capture_worker_limit(kLimit);
  struct Restore {
    ~Restore() { set_capture_worker_limit(kCaptureWorkerLimit); }
  } restore;
  const Json params{{"area", Json{{"x", 10}, {"y", 10}, {"width", 4}, {"height", 4}}}};

  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "display list outlived" : "display list fresh");
    auto first = host_dispatch("read_pixels", params);
    ASSERT_TRUE(first) << first.error().text();
    // An emptied cache enumerates the monitors again, as one past its lifetime does.
    if (stale) clear_display_cache();
    StoppedServer stopped(display.server().pid());
    auto t0 = Clock::now();
    auto call = std::async(std::launch::async, [&] { return host_dispatch("read_pixels", params); });
    const bool answered = call.wait_for(std::chrono::seconds(10 * test::kSanitizerSlowdown)) ==
                          std::future_status::ready;
    auto took = Clock::now() - t0;
    stopped.resume();  // lets a call that never answered finish, so the test ends
    ASSERT_TRUE(answered) << "read_pixels is still waiting for the stopped server";
    auto reply = call.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text(),
              "capture_timeout: the compositor did not answer within 15s — on GNOME Wayland the screenshot portal "
              "is likely waiting for an on-screen permission dialog (Wayland portal capture is pending work; use an "
              "X11 session for now)");
    EXPECT_GE(took, kLimit);
  }
  // The resumed server serves the next capture.
  auto again = host_dispatch("read_pixels", params);
  EXPECT_TRUE(again) << again.error().text();
}

// The caller's stop ends a capture that waits for a stopped server at once,
// long before the worker limit.
TEST(CaptureBackend, AStopEndsACaptureThatWaitsForAStoppedServer) {
  PrivateDisplay display(320, 240);
  ASSERT_TRUE(display.ok());
  ASSERT_TRUE(capture_display(std::nullopt));
  // The worker of that capture ends on its own, soon after its answer.
  ASSERT_TRUE(test::wait_until([] { return test::threads_named("x11-capture") == 0; }, std::chrono::seconds(10)));
  StoppedServer stopped(display.server().pid());
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] { return capture_display_frame(std::nullopt, stop.get_token()); });
  // Its worker has started, and waits for the server.
  EXPECT_TRUE(test::wait_until([] { return test::threads_named("x11-capture") == 1; }, std::chrono::seconds(10)));
  stop.request_stop();
  const bool answered = call.wait_for(std::chrono::seconds(5 * test::kSanitizerSlowdown)) == std::future_status::ready;
  stopped.resume();
  ASSERT_TRUE(answered) << "the capture waited on past its stop";
  auto frame = call.get();
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().is(ErrorKind::stopped)) << frame.error().text();
}

TEST(CaptureBackend, ReportsAMissingServer) {
  test::ScopedEnv env;
  env.set("DISPLAY", "");  // names no server
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  auto frame = capture_display(std::nullopt);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text().rfind("capture_failed: ", 0), 0u) << frame.error().text();
  auto area = capture_area_cached(0, 0, 5, 5);
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().text().rfind("capture_failed: ", 0), 0u) << area.error().text();
}

TEST(CaptureBackend, SessionTypeComesFromTheEnvironment) {
  struct Case {
    const char* session;
    const char* wayland_display;
    bool wayland;
  } cases[] = {
      {"wayland", nullptr, true}, {"Wayland", nullptr, false}, {"x11", "", true},
      {nullptr, "wayland-0", true}, {"x11", nullptr, false},   {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    c.session ? env.set("XDG_SESSION_TYPE", c.session) : env.unset("XDG_SESSION_TYPE");
    c.wayland_display ? env.set("WAYLAND_DISPLAY", c.wayland_display) : env.unset("WAYLAND_DISPLAY");
    EXPECT_EQ(is_wayland_session(), c.wayland) << (c.session ? c.session : "-") << " / "
                                               << (c.wayland_display ? c.wayland_display : "-");
  }
}

TEST(PixelConversion, ReadsOtherLayoutsOfTheServer) {
  // One pixel of (0x12, 0x34, 0x56) in each layout.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ZPixmapLayout layout;
    Rgb want;
  } cases[] = {
      {"32 bpp LSB", {0x56, 0x34, 0x12, 0x00}, {32, 4, 0xff0000, 0xff00, 0xff, false}, {0x12, 0x34, 0x56}},
      {"32 bpp MSB", {0x00, 0x12, 0x34, 0x56}, {32, 4, 0xff0000, 0xff00, 0xff, true}, {0x12, 0x34, 0x56}},
      {"32 bpp BGR", {0x12, 0x34, 0x56, 0x00}, {32, 4, 0xff, 0xff00, 0xff0000, false}, {0x12, 0x34, 0x56}},
      {"24 bpp LSB", {0x56, 0x34, 0x12}, {24, 3, 0xff0000, 0xff00, 0xff, false}, {0x12, 0x34, 0x56}},
      // 565: full-scale channels stay full scale.
      {"16 bpp white", {0xff, 0xff}, {16, 2, 0xf800, 0x07e0, 0x001f, false}, {255, 255, 255}},
      {"16 bpp red", {0x00, 0xf8}, {16, 2, 0xf800, 0x07e0, 0x001f, false}, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    auto image = zpixmap_to_rgba(c.bytes.data(), c.bytes.size(), 1, 1, c.layout);
    ASSERT_TRUE(image) << c.what;
    EXPECT_EQ(rgba_at(*image, 0, 0), c.want) << c.what;
    EXPECT_EQ(image->pixels[3], 255) << c.what;
  }
  // Rows padded beyond the pixels are skipped.
  std::vector<uint8_t> padded = {1, 2, 3, 0, 9, 9, 9, 9, 4, 5, 6, 0, 9, 9, 9, 9};
  auto two_rows = zpixmap_to_rgba(padded.data(), padded.size(), 1, 2, {32, 8, 0xff0000, 0xff00, 0xff, false});
  ASSERT_TRUE(two_rows);
  EXPECT_EQ(rgba_at(*two_rows, 0, 1), (Rgb{6, 5, 4}));
  EXPECT_FALSE(zpixmap_to_rgba(padded.data(), 4, 1, 2, {32, 8, 0xff0000, 0xff00, 0xff, false}));
  EXPECT_FALSE(zpixmap_to_rgba(padded.data(), padded.size(), 1, 1, {8, 8, 0xe0, 0x1c, 0x03, false}));
}

TEST(CropRgba, CopiesTheRectangle) {
  std::vector<uint8_t> pixels;
  for (uint8_t i = 0; i < 12; ++i) pixels.insert(pixels.end(), {i, i, i, 255});
  RgbaImage image(4, 3, std::move(pixels));
  RgbaImage part = crop_rgba(image, 1, 1, 2, 2);
  EXPECT_EQ(part.width, 2u);
  EXPECT_EQ(part.height, 2u);
  EXPECT_EQ(part.pixels, (std::vector<uint8_t>{5, 5, 5, 255, 6, 6, 6, 255, 9, 9, 9, 255, 10, 10, 10, 255}));
  RgbaImage none = crop_rgba(image, 1, 1, 0, 2);
  EXPECT_EQ(none.width, 0u);
  EXPECT_TRUE(none.pixels.empty());
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(CaptureHelpers, CropAreasOfADisplayImage) {
  RgbImage image(10, 8);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 10; ++x) image.at(x, y)[0] = static_cast<uint8_t>(y * 10 + x);
  }
  auto whole = crop_capture_area(image, std::nullopt, 500, 500);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->image, image);
  struct Case {
    RectU32 area;
    double ox, oy;
    std::optional<std::array<uint32_t, 4>> want;  // offset x, offset y, width, height
  } cases[] = {
      {{102, 51, 3, 2}, 100, 50, std::array<uint32_t, 4>{2, 1, 3, 2}},
      {{102, 51, 3, 2}, 99.5, 49.5, std::array<uint32_t, 4>{2, 1, 3, 2}},  // the origin rounds to 100, 50
      {{95, 45, 8, 8}, 100, 50, std::array<uint32_t, 4>{0, 0, 8, 8}},      // before the origin: clamped to 0
      {{108, 50, 5, 20}, 100, 50, std::array<uint32_t, 4>{8, 0, 2, 8}},    // past the edges: cut
      {{110, 50, 5, 5}, 100, 50, std::nullopt},
      {{0, 0, 5, 5}, -1e300, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = crop_capture_area(image, c.area, c.ox, c.oy);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.area.x << "," << c.area.y;
    if (!got) continue;
    EXPECT_EQ(got->offset_x, (*c.want)[0]);
    EXPECT_EQ(got->offset_y, (*c.want)[1]);
    EXPECT_EQ(got->image.width, (*c.want)[2]);
    EXPECT_EQ(got->image.height, (*c.want)[3]);
    EXPECT_EQ(got->image.at(0, 0)[0], image.at((*c.want)[0], (*c.want)[1])[0]);
  }
}

TEST(CaptureHelpers, ParseRectanglesAndWriteRegions) {
  auto r = parse_rect_f64(Json{{"x", 1}, {"y", -2.5}, {"width", 3}, {"height", 1e10}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->y, -2.5);
  EXPECT_EQ(r->height, 1e10);
  EXPECT_FALSE(parse_rect_f64(Json{{"x", 1}, {"y", 2}, {"width", 3}}));
  EXPECT_FALSE(parse_rect_f64(Json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}));

  struct Region {
    uint32_t x, y, width, height;
  };
  std::vector<Region> regions = {{1, 2, 3, 4}, {10, 20, 5, 6}};
  EXPECT_EQ(to_compact_json(regions_json(regions, -1, 100)),
            R"([{"height":4,"width":3,"x":0,"y":102},{"height":6,"width":5,"x":9,"y":120}])");
  EXPECT_EQ(to_compact_json(regions_json_offset(regions, 5, 6, 0.5, -0.5)),
            R"([{"height":4,"width":3,"x":7,"y":7},{"height":6,"width":5,"x":16,"y":25}])");
}

}  // namespace
}  // namespace ostrel
