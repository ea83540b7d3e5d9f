/*
 * Checks which requests OverlayState puts on its channel for each show and hide call. It covers
 * the throttles that skip a repeated search area and match-mark calls that come too close
 * together, the JSON params each method builds (non-finite numbers become null), the
 * captureVisible flag read from the environment, and the refusal of calls when there is no sender
 * or a second one is installed. Most tests set the ThreadRig's fake clock, make calls, then read
 * back with rig.take() what was queued since the last take, in call order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "overlay_fakes.h"
#include "support/scoped_env.h"

namespace ostrel {
namespace {

using test::ThreadRig;
using test::ScopedEnv;

// The two areas differ only in x, so the throttle treats them as different areas.
const Json kAreaA{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};
const Json kAreaB{{"x", 11}, {"y", 20}, {"width", 300}, {"height", 200}};

// Rectangle i has x = 10 * i, so each queued mark's x shows which input rectangle it came from; a
// count of 0 gives an empty list.
std::vector<MarkRect> rects(size_t count) {
  std::vector<MarkRect> out;
  for (size_t i = 0; i < count; ++i) out.push_back({10.0 * i, 5.0, 40.0, 30.5});
  return out;
}

// One row of the search-area throttle table: the fake-clock time, the area shown (or a hide-all)
// and whether a request should be queued.
struct Step {
  int64_t at_ms;
  const Json* area;  // nullptr: a hide-all at that time
  bool queued;
};

// The throttle remembers one area and the time it was last queued: a call queues when its area
// differs from that one or more than 1800 ms have passed. For example, A was queued at 1801, so A
// at 2801 is only 1000 ms later and is skipped. Only the last queued area is remembered, so A at
// 3100 queues right after B, and B at 3300 does not.
TEST(OverlaySearchArea, SameAreaRepeatsOnlyAfter1800ms) {
  const Step steps[] = {
      {0, &kAreaA, true},
      {1000, &kAreaA, false},
      {1800, &kAreaA, false},
      {1801, &kAreaA, true},  // the skipped calls did not move the remembered instant
      {2801, &kAreaA, false},
      {2900, nullptr, false},
      {2900, &kAreaA, true},  // hide-all forgets the area
      {3000, &kAreaB, true},  // another area is queued and remembered
      {3100, &kAreaA, true},
      {3200, &kAreaB, true},
      {3300, &kAreaB, false},
  };
  ThreadRig rig;
  for (const Step& step : steps) {
    rig.clock->set_ms(step.at_ms);
    // The hide-all's own requests are taken and thrown away so they don't count in the next step's
    // queued size.
    if (!step.area) {
      rig.overlay->hide_all();
      (void)rig.take();
      continue;
    }
    rig.overlay->show_search_area(*step.area);
    auto queued = rig.take();
    ASSERT_EQ(queued.size(), step.queued ? 1u : 0u) << "at " << step.at_ms << " ms";
    if (step.queued) {
      EXPECT_EQ(queued[0].method, "show_search_area");
      // A queued request carries the given area unchanged plus space "points" and durationMs 2500.
      Json expected = *step.area;
      expected["space"] = "points";
      expected["durationMs"] = 2500;
      EXPECT_EQ(queued[0].params, expected);
    }
  }
}

// A non-empty call queues when at least 150 ms have passed since the last queued one. 150 comes
// 149 ms after 1 and is skipped; 151 comes 150 ms after 1 and queues. 451 is 150 ms after 301,
// because the empty call at 400 does not count.
TEST(OverlayMatchMarks, AcceptedCallsAtLeast150msApart) {
  struct MarksStep {
    int64_t at_ms;
    size_t count;
    bool queued;
  } steps[] = {
      {0, 0, false},  // an empty list neither queues nor starts the window
      {1, 1, true},
      {150, 2, false},
      {151, 1, true},  // the skipped call did not move the window
      {300, 3, false},
      {301, 1, true},
      {400, 0, false},
      {451, 1, true},
  };
  ThreadRig rig;
  for (const auto& step : steps) {
    rig.clock->set_ms(step.at_ms);
    rig.overlay->show_match_marks(rects(step.count), "#2F80ED", 1500);
    EXPECT_EQ(rig.take().size(), step.queued ? 1u : 0u) << "at " << step.at_ms << " ms";
  }
}

// Seven rectangles go in and only the first six come out. The first mark is drawn thicker and more
// opaque than the rest. The type checks pin x as float and thickness and alpha as unsigned
// integers, not just equal values.
TEST(OverlayMatchMarks, FirstSixRectanglesFirstOneHeavier) {
  ThreadRig rig;
  rig.overlay->show_match_marks(rects(7), "#D4A017", 1500);
  auto queued = rig.take();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].method, "show_match_marks");
  const Json& params = queued[0].params;
  EXPECT_EQ(params["color"], "#D4A017");
  EXPECT_EQ(params["durationMs"], 1500);
  EXPECT_TRUE(params["durationMs"].is_number_unsigned());
  EXPECT_EQ(params["space"], "points");
  const Json& marks = params["marks"];
  ASSERT_EQ(marks.size(), 6u);
  for (size_t i = 0; i < marks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(marks[i], (Json{{"x", 10.0 * i}, {"y", 5.0}, {"width", 40.0}, {"height", 30.5},
                              {"thickness", i == 0 ? 3 : 2}, {"alpha", i == 0 ? 230 : 140}}));
    EXPECT_TRUE(marks[i]["x"].is_number_float());
    EXPECT_TRUE(marks[i]["thickness"].is_number_unsigned());
    EXPECT_TRUE(marks[i]["alpha"].is_number_unsigned());
  }
}

TEST(OverlayRequests, EachOperationQueuesItsMethodAndParams) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the table, NaN and infinity both serialise as null, the banner's duration is not in its
  // params, hide_all queues two hides, an area that is not an object queues nothing, and send
  // queues the request it is given.
  struct Case {
    const char* what;
    std::function<void(OverlayState&)> call;
    std::vector<std::pair<std::string, Json>> expected;
  } cases[] = {
      {"input cue", [](OverlayState& o) { o.show_input_cue("click", "#FF6A00", 12.5, -3.0); },
       {{"show_input_cue", Json{{"x", 12.5}, {"y", -3.0}, {"kind", "click"}, {"color", "#FF6A00"}}}}},
      {"cue off screen", [&](OverlayState& o) { o.show_input_cue("type", "#7C3AED", nan, -inf); },
       {{"show_input_cue", Json{{"x", nullptr}, {"y", nullptr}, {"kind", "type"}, {"color", "#7C3AED"}}}}},
      {"border", [](OverlayState& o) { o.show_display_border(); },
       {{"show_display_border", Json{{"label", "Ostrel for Desktop"}}}}},
      {"corner", [](OverlayState& o) { o.show_corner_marker("top-left"); },
       {{"show_corner_marker", Json{{"corner", "top-left"}}}}},
      {"banner", [](OverlayState& o) { o.show_banner("Saved 3 files", 4000); },
       {{"show_banner", Json{{"text", "Saved 3 files"}}}}},
      {"hide all", [](OverlayState& o) { o.hide_all(); },
       {{"hide_display_border", Json::object()}, {"hide_banner", Json::object()}}},
      {"mark with NaN", [&](OverlayState& o) { o.show_match_marks({{nan, 1, 2, 3}}, "#E11D48", 600); },
       {{"show_match_marks",
         Json{{"marks", Json::array({Json{{"x", nullptr}, {"y", 1.0}, {"width", 2.0}, {"height", 3.0},
                                           {"thickness", 3}, {"alpha", 230}}})},
              {"color", "#E11D48"}, {"durationMs", 600}, {"space", "points"}}}}},
      {"area with NaN", [&](OverlayState& o) { o.show_search_area(Json{{"x", nan}, {"y", 0.5}, {"width", 4}, {"height", 5}}); },
       {{"show_search_area",
         Json{{"x", nullptr}, {"y", 0.5}, {"width", 4}, {"height", 5}, {"space", "points"}, {"durationMs", 2500}}}}},
      {"area that is no object", [](OverlayState& o) { o.show_search_area(Json::array({1, 2, 3, 4})); }, {}},
      {"request as given", [](OverlayState& o) { o.send(OverlayHide{.part = OverlayPart::corner_marker}); },
       {{"hide_corner_marker", Json::object()}}},
  };
  // Each case gets a fresh rig, so no throttle memory carries from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadRig rig;
    c.call(*rig.overlay);
    auto queued = rig.take();
    ASSERT_EQ(queued.size(), c.expected.size());
    for (size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i].method, c.expected[i].first);
      EXPECT_EQ(queued[i].params, c.expected[i].second);
    }
  }
}

// Only the exact value "1" turns the flag on; "true", "01", an empty value, a leading space and an
// unset variable all leave it off.
TEST(OverlayRequests, CaptureVisibleOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool added;
  } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv env;
    if (c.value) {
      env.set("OSR_OVERLAY_CAPTURE_VISIBLE", *c.value);
    } else {
      env.unset("OSR_OVERLAY_CAPTURE_VISIBLE");
    }
    ThreadRig rig;
    rig.overlay->show_search_area(kAreaA);
    rig.overlay->show_match_marks(rects(1), "#2F80ED", 1500);
    rig.overlay->show_input_cue("move", "#FF6A00", 1, 2);
    rig.overlay->show_display_border();
    rig.overlay->show_corner_marker("top-left");
    rig.overlay->show_banner("hello", 4000);
    // Taken before hide_all, which drops draw requests that are still queued.
    auto queued = rig.take();  // handled before the hide-all could make them stale
    rig.overlay->hide_all();
    rig.overlay->send(OverlayHide{.part = OverlayPart::corner_marker});
    for (auto& call : rig.take()) queued.push_back(std::move(call));
    // Six shows, the two hides from hide_all, and the corner-marker hide.
    ASSERT_EQ(queued.size(), 9u);
    for (const auto& request : queued) {
      const Json* flag = json_member(request.params, "captureVisible");
      if (c.added) {
        ASSERT_NE(flag, nullptr) << request.method;
        EXPECT_EQ(*flag, true) << request.method;
      } else {
        EXPECT_EQ(flag, nullptr) << request.method;
      }
    }
    // The final hide has no params of its own, so with the flag on its params are exactly
    // {captureVisible: true}.
    EXPECT_EQ(queued.back().params, (c.added ? Json{{"captureVisible", true}} : Json::object()));
  }
}

// No sender is installed on this OverlayState, so every call, send and hide_all included, leaves
// nothing pending.
TEST(OverlayRequests, WithoutASenderNothingIsQueued) {
  auto clock = std::make_shared<test::FakeClock>();
  auto overlay = OverlayState::create(clock);
  overlay->send(OverlayBanner{.text = "x"});
  overlay->show_search_area(kAreaA);
  overlay->show_match_marks(rects(2), "#2F80ED", 1500);
  overlay->show_input_cue("click", "#FF6A00", 1, 2);
  overlay->show_display_border();
  overlay->show_corner_marker("top-left");
  overlay->show_banner("x", 0);
  overlay->hide_all();
  EXPECT_EQ(overlay->pending(), 0u);
  clock->release();
}

TEST(OverlayRequests, SecondSenderIsRefused) {
  ThreadRig rig;
  auto [tx, rx] = make_overlay_channel();
  // The rig has already installed a sender, so this one is refused and later requests still reach
  // the rig's channel.
  EXPECT_FALSE(rig.overlay->install_sender(std::move(tx)));
  rig.overlay->show_display_border();
  EXPECT_EQ(rig.take().size(), 1u);  // still the first channel
}

}  // namespace
}  // namespace ostrel
