// reflex_run on a real X server: colour, image and still watches against a
// recording test window, the rule's timing (interval, presence, delay,
// cooldown, maximum fires), the actions as the window receives them, and
// every way a call ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "host/input/input_rig.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/test_window.h"
#include "watch/watch_rules.h"

namespace ostrel {
namespace {

using test::ManualClock;
using test::Rgb;
using test::TestWindow;

constexpr Rgb kRed{230, 20, 20};
constexpr Rgb kGrey{40, 40, 40};  // the rig window's background

Json red_watch() { return Json{{"kind", "color"}, {"color", "#E61414"}}; }

Json rule(Json watch, Json extra = Json::object(), Json action = Json::object()) {
  Json r{{"watch", std::move(watch)}, {"action", std::move(action)}};
  r.update(extra);
  return r;
}

// A reflex_run call whose times come from `clock`.
Json call(Json rules, Json extra = Json::object(), ManualClock&& clock = ManualClock()) {
  Json params{{"rules", std::move(rules)}};
  params.update(extra);
  auto request = read_watch_request(params);
  EXPECT_TRUE(request) << request.error().text();
  if (!request) return Json();
  auto reply = run_watch_rules(*request, clock, {});
  EXPECT_TRUE(reply) << reply.error().text();
  return reply ? watch_result_json(*reply) : Json();
}

// A 640 x 480 screen covered by the rig's focused, recording window.
class WatchRules : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.ok()); }
  TestWindow& window() { return rig_.window(); }
  test::InputRig rig_{640, 480};
};

TEST_F(WatchRules, ColourRuleFiresEveryIntervalUntilItRetires) {
  // Two red blocks: the hit is the one further left, not the first in reading order.
  window().fill_rect(200, 100, 40, 30, kRed);
  window().fill_rect(120, 300, 25, 20, kRed);
  const Json reply = call(Json::array({rule(red_watch(), Json{{"maxFires", 3}})}), Json{{"timeoutMs", 10000}});
  EXPECT_EQ(reply["ended"], "all-retired") << reply;
  const Json& firings = reply["firings"];
  ASSERT_EQ(firings.size(), 3u) << reply;
  for (const Json& f : firings) {
    EXPECT_EQ(f, (Json{{"action", ""}, {"height", 20}, {"rule", 0}, {"t", f["t"]}, {"width", 25}, {"x", 120}, {"y", 300}}));
  }
  // Fired on the first tick, then every 40 ms or a little later: firing i
  // comes no earlier than 40 * i ms after the start.
  EXPECT_LT(firings[0]["t"].get<int64_t>(), 2000);
  for (int i = 1; i < 3; ++i) {
    const int64_t t = firings[i]["t"].get<int64_t>();
    EXPECT_GE(t, 40 * i) << reply;
    EXPECT_GT(t, firings[i - 1]["t"].get<int64_t>()) << reply;
    EXPECT_LT(t - firings[i - 1]["t"].get<int64_t>(), 3000) << reply;
  }
  EXPECT_GE(reply["elapsedMs"].get<int64_t>(), firings[2]["t"].get<int64_t>());
}

TEST_F(WatchRules, ActionsTypeFirstThenClickAtTheirPoints) {
  window().fill_rect(200, 100, 40, 30, kRed);
  window().clear_input_events();
  const Json reply = call(Json::array({
      rule(red_watch(), Json{{"maxFires", 1}},
           Json{{"keys", "${KEY_ENTER}"}, {"click", Json{{"x", 10.4}, {"y", 20.6}}}}),
      // "maxFires": 0 fires once, like 1.
      rule(red_watch(), Json{{"maxFires", 0}}, Json{{"click", Json{{"x", 300.5}, {"y", 60}, {"button", 1}}}}),
  }));
  EXPECT_EQ(reply["ended"], "all-retired") << reply;
  ASSERT_EQ(reply["firings"].size(), 2u) << reply;
  EXPECT_EQ(reply["firings"][0]["action"], "keys ${KEY_ENTER} + click 10,21");
  EXPECT_EQ(reply["firings"][1]["action"], "click 301,60");
  EXPECT_EQ(reply["firings"][1]["rule"], 1);
  // The click goes to the point as send_mouse_event reads it: cut toward zero.
  EXPECT_EQ(test::input_trace(rig_.settle(8)), "+Return -Return M(10,20) B+1 B-1 M(300,60) B+3 B-3");
}

TEST_F(WatchRules, ConditionsOnTheHitsPlace) {
  window().fill_rect(200, 100, 40, 30, kRed);  // left edge 200, bottom edge 130
  struct Case {
    Json when;
    bool fires;
  } cases[] = {
      {Json{{"leftBelow", 201}}, true},
      {Json{{"leftBelow", 200}}, false},
      {Json{{"reachesBelow", 130}}, true},
      {Json{{"reachesBelow", 130.5}}, false},
      {Json{{"leftBelow", 200.5}, {"reachesBelow", 129}}, true},
  };
  for (const auto& c : cases) {
    const Json reply = call(Json::array({rule(red_watch(), Json{{"when", c.when}, {"maxFires", 1}})}),
                            Json{{"timeoutMs", 1000}});
    EXPECT_EQ(reply["firings"].size(), c.fires ? 1u : 0u) << c.when << reply;
    if (!c.fires) {
      EXPECT_EQ(reply["ended"], "timeout") << c.when << reply;
    }
  }
}

TEST_F(WatchRules, PresenceMustLastWithoutAMiss) {
  // Shown for 300 ms at a time with gaps of 250 ms (each seen by several
  // 40 ms checks), then for good.
  using std::chrono::milliseconds;
  milliseconds steady_from{0};
  bool shown = true;
  window().fill_rect(200, 100, 40, 30, kRed);
  ManualClock clock([&](milliseconds elapsed) {
    const int64_t t = elapsed.count();
    const bool show = t >= 3 * 550 || t % 550 < 300;
    if (show == shown) return;
    shown = show;
    window().fill_rect(200, 100, 40, 30, show ? kRed : kGrey);
    if (show && t >= 3 * 550) steady_from = elapsed;
  });
  const auto before = clock.now();
  const Json reply = call(Json::array({rule(red_watch(), Json{{"when", Json{{"presentMs", 500}}}, {"maxFires", 1}})}),
                          Json{{"timeoutMs", 20000}}, std::move(clock));
  const auto steady = before + steady_from;
  EXPECT_EQ(reply["ended"], "all-retired") << reply;
  ASSERT_EQ(reply["firings"].size(), 1u) << reply;
  // The call began after `before`, so this understates the firing's time by
  // the parsing time only.
  const auto fired_no_earlier = before + std::chrono::milliseconds(reply["firings"][0]["t"].get<int64_t>());
  EXPECT_GE(fired_no_earlier - steady, std::chrono::milliseconds(500 - 20)) << reply;
}

TEST_F(WatchRules, DelayAndCooldownPostponeFirings) {
  window().fill_rect(200, 100, 40, 30, kRed);
  const Json reply = call(Json::array({rule(red_watch(), Json{{"delayMs", 200}, {"cooldownMs", 300}, {"maxFires", 2}})}),
                          Json{{"timeoutMs", 10000}});
  ASSERT_EQ(reply["firings"].size(), 2u) << reply;
  const int64_t t0 = reply["firings"][0]["t"].get<int64_t>();
  const int64_t t1 = reply["firings"][1]["t"].get<int64_t>();
  EXPECT_GE(t0, 200);
  EXPECT_GE(t1 - t0, 300 + 200 - 5) << reply;  // the cooldown, then the delay again
}

TEST_F(WatchRules, StillWatchFiresAfterEachFullStillPeriod) {
  window().fill_rect(400, 300, 50, 50, kRed);
  const Json area{{"x", 400}, {"y", 300}, {"width", 50}, {"height", 50}};
  const Json reply = call(Json::array({rule(Json{{"kind", "still"}, {"area", area}}, Json{{"maxFires", 2}})}),
                          Json{{"timeoutMs", 10000}});
  EXPECT_EQ(reply["ended"], "all-retired") << reply;
  ASSERT_EQ(reply["firings"].size(), 2u) << reply;
  const Json& first = reply["firings"][0];
  EXPECT_EQ(first["x"], 400);
  EXPECT_EQ(first["y"], 300);
  EXPECT_EQ(first["width"], 50);
  EXPECT_EQ(first["height"], 50);
  EXPECT_GE(first["t"].get<int64_t>(), 1000);
  EXPECT_LT(first["t"].get<int64_t>(), 6000);
  // Another full second of stillness after the first firing.
  EXPECT_GE(reply["firings"][1]["t"].get<int64_t>(), 2000) << reply;
}

TEST_F(WatchRules, EndsQuietWhenNothingFires) {
  // A still watch on an area that changes every 100 ms never fires.
  int64_t shown = 0;
  window().fill_rect(400, 300, 50, 50, kGrey);
  ManualClock blinking([&](std::chrono::milliseconds elapsed) {
    const int64_t period = elapsed.count() / 100;
    if (period == shown) return;
    shown = period;
    window().fill_rect(400, 300, 50, 50, period % 2 ? kRed : kGrey);
  });
  const Json area{{"x", 390}, {"y", 290}, {"width", 70}, {"height", 70}};
  Json reply = call(Json::array({rule(Json{{"kind", "still"}, {"area", area}, {"stillMs", 1000}})}),
                    Json{{"quietMs", 1500}, {"timeoutMs", 20000}}, std::move(blinking));
  EXPECT_EQ(reply["ended"], "quiet") << reply;
  EXPECT_EQ(reply["firings"], Json::array());
  EXPECT_GE(reply["elapsedMs"].get<int64_t>(), 1500);

  // The quiet time counts from the last firing.
  window().fill_rect(200, 100, 40, 30, kRed);
  reply = call(Json::array({rule(red_watch(), Json{{"maxFires", 1}}),
                            rule(Json{{"kind", "color"}, {"color", "0000ff"}})}),
               Json{{"quietMs", 400}, {"timeoutMs", 20000}});
  EXPECT_EQ(reply["ended"], "quiet") << reply;
  ASSERT_EQ(reply["firings"].size(), 1u);
  EXPECT_GE(reply["elapsedMs"].get<int64_t>(), reply["firings"][0]["t"].get<int64_t>() + 400);
}

TEST_F(WatchRules, EndsAtTheTimeOutWhichIsAtLeast200Ms) {
  const Json reply = call(Json::array({rule(Json{{"kind", "color"}, {"color", "0000ff"}})}), Json{{"timeoutMs", 50}});
  EXPECT_EQ(reply["ended"], "timeout");
  EXPECT_EQ(reply["firings"], Json::array());
  EXPECT_GE(reply["elapsedMs"].get<int64_t>(), 200);
}

TEST_F(WatchRules, StopRuleEndsTheCallAtOnce) {
  window().fill_rect(200, 100, 40, 30, kRed);
  const Json reply = call(Json::array({
                              rule(red_watch()),
                              rule(red_watch(), Json{{"when", Json{{"presentMs", 300}}}, {"stop", true}}),
                          }),
                          Json{{"timeoutMs", 20000}});
  EXPECT_EQ(reply["ended"], "stop-rule") << reply;
  const Json& firings = reply["firings"];
  ASSERT_GE(firings.size(), 3u) << reply;
  // Rule 0 fired on every tick until rule 1's one firing, which is the last.
  for (size_t i = 0; i + 1 < firings.size(); ++i) EXPECT_EQ(firings[i]["rule"], 0) << reply;
  EXPECT_EQ(firings.back()["rule"], 1);
  EXPECT_GE(firings.back()["t"].get<int64_t>(), 300);
}

TEST_F(WatchRules, LogsAtMost400FiringsWhileRulesGoOnFiring) {
  window().fill_rect(200, 100, 40, 30, kRed);
  Json rules = Json::array();
  for (int i = 0; i < 16; ++i) rules.push_back(rule(red_watch(), Json{{"intervalMs", 20}, {"maxFires", 30}}));
  const Json reply = call(rules, Json{{"timeoutMs", 60000}});
  // Every rule retired, so all 480 firings happened.
  EXPECT_EQ(reply["ended"], "all-retired");
  ASSERT_EQ(reply["firings"].size(), 400u);
  // One tick serves every due rule, in order.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(reply["firings"][i]["rule"], i);
}

TEST_F(WatchRules, ImageWatchFindsThePattern) {
  // A textured window at (300, 200); the pattern is a piece of it.
  TestWindow::Options o;
  o.x = 300;
  o.y = 200;
  o.width = 120;
  o.height = 90;
  o.override_redirect = true;
  std::string why;
  auto textured = TestWindow::create(rig_.display().name(), o, &why);
  ASSERT_TRUE(textured) << why;
  textured->draw_pattern(7);
  std::string raw;
  for (int y = 30; y < 50; ++y) {
    for (int x = 40; x < 72; ++x) {
      const Rgb p = test::pattern_pixel(7, x, y);
      raw += {static_cast<char>(p.r), static_cast<char>(p.g), static_cast<char>(p.b)};
    }
  }
  const Json pattern{{"data", base64_encode(raw)}, {"width", 32}, {"height", 20}};
  const Json reply = call(
      Json::array({rule(Json{{"kind", "image"}, {"pattern", pattern}, {"area", Json{{"x", 250}, {"y", 150}, {"width", 300}, {"height", 250}}}},
                        Json{{"maxFires", 1}})}),
      Json{{"timeoutMs", 10000}});
  ASSERT_EQ(reply["firings"].size(), 1u) << reply;
  EXPECT_EQ(reply["firings"][0]["x"], 340);
  EXPECT_EQ(reply["firings"][0]["y"], 230);
  EXPECT_EQ(reply["firings"][0]["width"], 32);
  EXPECT_EQ(reply["firings"][0]["height"], 20);
}

TEST_F(WatchRules, AreasOffTheScreenMissWithoutEndingTheCall) {
  window().fill_rect(200, 100, 40, 30, kRed);
  const Json off{{"x", 5000}, {"y", 0}, {"width", 50}, {"height", 50}};
  const Json reply = call(Json::array({rule(Json{{"kind", "color"}, {"color", "e61414"}, {"area", off}}),
                                       rule(Json{{"kind", "still"}, {"area", off}, {"stillMs", 100}})}),
                          Json{{"timeoutMs", 400}});
  EXPECT_EQ(reply["ended"], "timeout");
  EXPECT_EQ(reply["firings"], Json::array());
}

TEST_F(WatchRules, ActionAndCaptureErrorsEndTheCall) {
  window().fill_rect(200, 100, 40, 30, kRed);
  struct Case {
    Json action;
    std::string want;
  } cases[] = {
      {Json{{"click", Json{{"x", 5}, {"y", 5}, {"button", 5}}}}, "bad_params: unknown mouse button 5"},
      // A typing error comes before the click, which is not sent.
      {Json{{"keys", "x${"}, {"click", Json{{"x", 5}, {"y", 5}}}}, "bad_key: unterminated '${'"},
  };
  for (const auto& c : cases) {
    window().clear_input_events();
    auto reply = host_dispatch("reflex_run", Json{{"rules", Json::array({rule(red_watch(), Json::object(), c.action)})},
                                                  {"timeoutMs", 5000}});
    ASSERT_FALSE(reply) << c.action << *reply;
    EXPECT_EQ(reply.error().text(), c.want);
  }
  // Real time: no event says that none will come; the X server gets a moment
  // to deliver a stray one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& e : window().input_events()) EXPECT_NE(e.type, TestWindow::InputEvent::Type::ButtonPress);
  rig_.display().lose_server();
  auto reply = host_dispatch("reflex_run", Json{{"rules", Json::array({rule(red_watch())})}, {"timeoutMs", 5000}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text().rfind("capture_failed: ", 0), 0u) << reply.error().text();
}

}  // namespace
}  // namespace ostrel
