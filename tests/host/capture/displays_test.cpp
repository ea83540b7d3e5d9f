// The display list and the display cache against real X servers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "backend/displays.h"
#include "backend/x11_backend.h"
#include "common/rect_params.h"
#include "dispatch/host_dispatch.h"
#include "platform/x11/randr.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/scoped_env.h"

namespace ostrel {
namespace {

using test::PrivateDisplay;

TEST(DisplayList, DescribesTheMonitorAtScaleOne) {
  PrivateDisplay display(1920, 1080);
  ASSERT_TRUE(display.ok());
  auto ids = list_monitor_ids();
  ASSERT_TRUE(ids) << ids.error().text();
  ASSERT_EQ(ids->size(), 1u);
  auto reply = host_dispatch("get_display_list", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  Json expected = Json::array({Json{{"dpi", 96.0},
                                    {"height", 1080},
                                    {"id", ids->front()},
                                    {"isPrimary", false},
                                    {"name", "screen"},
                                    {"physicalHeight", 1080},
                                    {"physicalWidth", 1920},
                                    {"scaleFactor", 1.0},
                                    {"width", 1920},
                                    {"x", 0},
                                    {"y", 0}}});
  EXPECT_EQ(to_compact_json(*reply), to_compact_json(expected));
}

// At 144 dpi the scale is 144 / 96 = 1.5. Logical sizes are truncated: 2560 / 1.5 = 1706.67 gives
// 1706, and 1440 / 1.5 gives 960. The physical sizes are derived back from the logical ones, so
// 1706 x 1.5 gives 2559 rather than the server's 2560.
TEST(DisplayList, ScalesLogicalSizesByXftDpi) {
  PrivateDisplay display(2560, 1440);
  ASSERT_TRUE(display.ok());
  display.set_dpi(144);
  auto reply = host_dispatch("get_display_list", Json::object());
  ASSERT_TRUE(reply) << reply.error().text();
  ASSERT_EQ(reply->size(), 1u);
  const Json& d = (*reply)[0];
  EXPECT_EQ(d["width"], 1706);
  EXPECT_EQ(d["height"], 960);
  EXPECT_EQ(d["physicalWidth"], 2559);
  EXPECT_EQ(d["physicalHeight"], 1440);
  EXPECT_EQ(d["scaleFactor"], 1.5);
  EXPECT_EQ(d["dpi"], 144.0);

  // monitor_geometry and resolve_display must agree with the list. With no hint, resolve_display
  // falls to the single monitor, so it returns the same id and scale.
  const DisplayInfo info = monitor_geometry(d["id"].get<uint32_t>());
  EXPECT_EQ(info.scale, 1.5);
  EXPECT_EQ(info.width, 1706u);
  auto resolved = resolve_display(std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->scale, 1.5);
  EXPECT_EQ(resolved->id, d["id"].get<uint32_t>());
}

// The parser accepts a tab after the colon and skips unrelated resources before the key. It
// matches only the literal Xft.dpi key, so a wildcard entry like *dpi is not read. A non-numeric
// value or empty input yields no dpi.
TEST(DisplayList, UnreadableDpiCountsAsScaleOne) {
  EXPECT_EQ(xft_dpi_from_resources("Xft.dpi:\t144\n"), 144.0);
  EXPECT_EQ(xft_dpi_from_resources("Xcursor.size: 24\nXft.dpi: 120.5\n"), 120.5);
  EXPECT_FALSE(xft_dpi_from_resources("*dpi: 144\n"));
  EXPECT_FALSE(xft_dpi_from_resources("Xft.dpi: lots\n"));
  EXPECT_FALSE(xft_dpi_from_resources(""));

  PrivateDisplay display(1280, 720);
  ASSERT_TRUE(display.ok());
  // After xrdb merges a non-numeric Xft.dpi, the server holds an unreadable value. The list must
  // fall back to scale 1 and the physical width.
  ASSERT_EQ(test::run_with_display(display.name(), "echo 'Xft.dpi: none' | xrdb -merge"), 0);
  auto reply = host_dispatch("get_display_list", Json::object());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0]["scaleFactor"], 1.0);
  EXPECT_EQ((*reply)[0]["width"], 1280);
}

TEST(DisplayList, ReportsAMissingServer) {
  test::ScopedEnv env;
  // With an empty DISPLAY no server can be opened. The failure must come back as an error whose
  // text starts with the display_list_failed prefix.
  env.set("DISPLAY", "");  // names no server
  auto reply = host_dispatch("get_display_list", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("display_list_failed: ", 0), 0u) << reply.error().text();
}

// The hint {1900,0,100,100} covers 20 x 100 = 2000 pixels of the left monitor and 80 x 100 = 8000
// of the right, so index 1 wins. Any zero overlap, including a shared edge, counts as no match.
TEST(DisplayChoice, PicksTheMonitorWithTheLargestOverlap) {
  const std::vector<RectI32> side_by_side = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  struct Case {
    RectI32 hint;
    std::optional<size_t> want;
  } cases[] = {
      {{1900, 0, 100, 100}, 1},     // 20 x 100 on the left, 80 x 100 on the right
      {{1870, 0, 100, 100}, 1},     // equal overlap: the later monitor
      {{10, 10, 50, 50}, 0},
      {{5000, 0, 100, 100}, std::nullopt},
      {{0, -100, 100, 100}, std::nullopt},  // touches the edge only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(most_overlapping(c.hint, side_by_side), c.want) << c.hint.x << "," << c.hint.y;
  }
  EXPECT_EQ(overlap_area({1900, 0, 100, 100}, side_by_side[0]), 2000);
  // Fields run id, x, y, width, height, scale. physical_rect multiplies each by the scale: 100 x
  // 1.5 = 150, 10 x 1.5 = 15, 1706 x 1.5 = 2559 and 960 x 1.5 = 1440.
  DisplayInfo scaled{7, 100, 10, 1706, 960, 1.5};
  RectI32 p = physical_rect(scaled);
  EXPECT_EQ(p.x, 150);
  EXPECT_EQ(p.y, 15);
  EXPECT_EQ(p.width, 2559);
  EXPECT_EQ(p.height, 1440);
}

// Fractions round half away from zero: 0.5 gives 1, -0.5 gives -1, -2.5 gives -3, 3.49 gives 3 and
// 4.5 gives 5. Values past 32 bits wrap: 4294967301 = 2^32 + 5 gives 5. A zero or negative size, a
// missing or non-numeric field, a non-object rect, a missing key or non-object params all give no
// rect.
TEST(DisplayChoice, ReadsRectParametersLeniently) {
  struct Case {
    const char* params;
    std::optional<RectI32> want;
  } cases[] = {
      {R"({"r":{"x":0.5,"y":2,"width":3,"height":4}})", RectI32{1, 2, 3, 4}},
      {R"({"r":{"x":-0.5,"y":-2.5,"width":3.49,"height":4.5}})", RectI32{-1, -3, 3, 5}},
      {R"({"r":{"x":4294967301,"y":0,"width":4294967297,"height":1}})", RectI32{5, 0, 1, 1}},
      {R"({"r":{"x":0,"y":0,"width":0,"height":10}})", std::nullopt},
      {R"({"r":{"x":0,"y":0,"width":10,"height":-1}})", std::nullopt},
      {R"({"r":{"x":0,"y":0,"width":10}})", std::nullopt},
      {R"({"r":{"x":"0","y":0,"width":10,"height":10}})", std::nullopt},
      {R"({"r":"0,0,10,10"})", std::nullopt},
      {R"({"r":[0,0,10,10]})", std::nullopt},
      {R"({"other":{"x":0,"y":0,"width":10,"height":10}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto params = parse_json(c.params);
    ASSERT_TRUE(params);
    auto got = read_rect_param(*params, "r");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.params;
    if (got) {
      EXPECT_EQ(got->x, c.want->x) << c.params;
      EXPECT_EQ(got->y, c.want->y) << c.params;
      EXPECT_EQ(got->width, c.want->width) << c.params;
      EXPECT_EQ(got->height, c.want->height) << c.params;
    }
  }
}

// The cache answers from memory within 1500 ms: with the X server gone, a
// remembered hint still resolves, a new one resolves without the server's
// geometry, and after the list expires the enumeration fails.
TEST(DisplayCache, AnswersFromMemoryUntilTheListExpires) {
  PrivateDisplay display(1600, 900);
  ASSERT_TRUE(display.ok());
  display.set_dpi(144);
  const DisplayHint far_away{5000, 5000, 10, 10};  // outside every monitor: falls through to the first
  test::ManualClock clock;
  // The ManualClock replaces real time, so the 1500 ms expiry is crossed only by the explicit
  // sleep_for below.
  auto first = resolve_display(far_away, clock);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->scale, 1.5);
  display.lose_server();

  auto remembered = resolve_display(far_away, clock);
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->scale, 1.5);
  EXPECT_EQ(remembered->id, first->id);
  auto fresh_hint = resolve_display(DisplayHint{0, 0, 10, 10}, clock);
  ASSERT_TRUE(fresh_hint);
  EXPECT_EQ(fresh_hint->scale, 1.0);  // geometry unreadable without the server

  // Advancing 1600 ms passes the 1500 ms lifetime. The next call must enumerate again and fails
  // because the server is gone. The error must not be the empty-list message.
  clock.sleep_for(std::chrono::milliseconds(1600));
  auto expired = resolve_display(far_away, clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text().rfind("capture_failed: ", 0), 0u);
  EXPECT_NE(expired.error().text(), "capture_failed: no monitors");
}

TEST(DisplayCache, RemembersThirtyTwoHints) {
  PrivateDisplay display(1600, 900);
  ASSERT_TRUE(display.ok());
  display.set_dpi(144);
  const auto start = std::chrono::steady_clock::now();
  // There are 33 distinct hints, one more than the 32 the cache keeps, so hint 0 is evicted. Each
  // is resolved while the server still reports scale 1.5.
  for (int i = 0; i < 33; ++i) ASSERT_TRUE(resolve_display(DisplayHint{i, 0, 10, 10}));
  // The loop runs on real time. If it took 1500 ms, the monitor list itself would expire and the
  // later cache checks would fail for another reason.
  ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200)) << "too slow to test the cache";
  display.lose_server();
  // Looked up first: remembering the recomputed answer pushes out the next oldest.
  auto kept = resolve_display(DisplayHint{1, 0, 10, 10});
  auto dropped = resolve_display(DisplayHint{0, 0, 10, 10});
  ASSERT_TRUE(dropped && kept);
  EXPECT_EQ(dropped->scale, 1.0) << "the oldest hint should have been computed anew";
  // Hint 1 was looked up before hint 0 was re-stored, so it is still served from memory with the
  // scale read while the server was up.
  EXPECT_EQ(kept->scale, 1.5);

  // After clearing, nothing is remembered, including the monitor list. Even hint 1 needs the lost
  // server and fails with the capture_failed prefix.
  clear_display_cache();
  auto cleared = resolve_display(DisplayHint{1, 0, 10, 10});
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text().rfind("capture_failed: ", 0), 0u);
}

}  // namespace
}  // namespace ostrel
