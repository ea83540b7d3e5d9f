#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "config/settings.h"
#include "runtime/macro_run.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "visual_check/visual_chart.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

const std::string kBusy = "Finish the running macro or self-test before checking visual compatibility.";
const std::string kOtherOwner = "Another visual compatibility check is using the app. Wait for it to finish.";
const std::string kUnknownAction = "visual_chart: supported actions are show, status, capture, hide";
const std::string kBadNonce = "visual_chart requires a 32-bit nonce";
const std::string kHint = "Enlarge the desktop app window to show the entire chart.";

Json message(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

Json show(uint32_t nonce) { return Json{{"type", "visual_chart"}, {"action", "show"}, {"nonce", nonce}}; }
Json action(const std::string& name) { return Json{{"type", "visual_chart"}, {"action", name}}; }

std::string error_of(const Result<Json>& result) { return result ? "answered " + to_compact_json(*result) : result.error().text(); }

// The chart's fields in one comparable text.
std::string describe(const VisualChartState& c) {
  return "error=" + c.error + " expiry=" + (c.expiry ? std::to_string(c.expiry->time_since_epoch().count()) : "-") +
         " owner=" + std::to_string(c.owner) + " frames=" + std::to_string(c.frames_drawn) +
         " nonce=" + std::to_string(c.nonce) + " scale=" + std::to_string(c.scale);
}

// What the window does in one chart frame.
void draw_frame(SharedState& state, float scale) {
  auto chart = state.chart_request.lock();
  chart->frames_drawn += 1;
  chart->scale = scale;
}

class CountingWindow : public GuiContextHandle {
 public:
  void request_repaint() override { ++repaints; }
  void bring_to_front() override { ++raises; }
  std::atomic<int> repaints{0};
  std::atomic<int> raises{0};
};

TEST(VisualChartAction, RefusedWhileARunABrowserRunOrTheSelfTestIsActive) {
  const MonotonicTime now = std::chrono::steady_clock::now();
  const Json requests[] = {show(7), action("status"), action("hide"), action("capture"), action("x")};
  struct Busy {
    const char* what;
    void (*set)(SharedState&, bool);
  } busy[] = {
      {"desktop run", [](SharedState& s, bool on) { s.engine_running = on; }},
      {"browser run",
       [](SharedState& s, bool on) {
         s.browser_run.replace(on ? std::optional<BrowserRun>(BrowserRun{"app-1", "m.js", 3}) : std::nullopt);
       }},
      {"self-test", [](SharedState& s, bool on) { s.self_test.lock()->running = on; }},
  };
  for (const auto& b : busy) {
    SharedState state(default_settings());
    ASSERT_TRUE(visual_chart_action(state, 1, show(5), now));
    draw_frame(state, 1.0f);
    draw_frame(state, 1.0f);
    const std::string before = describe(state.chart_request.copy());
    b.set(state, true);
    for (const Json& request : requests) {
      EXPECT_EQ(error_of(visual_chart_action(state, 1, request, now)), kBusy) << b.what << " " << request;
    }
    EXPECT_EQ(describe(state.chart_request.copy()), before) << b.what;
    b.set(state, false);
    EXPECT_TRUE(visual_chart_action(state, 1, action("status"), now)) << b.what;
  }
}

TEST(VisualChartAction, ShowNeedsA32BitNonce) {
  const MonotonicTime now = std::chrono::steady_clock::now();
  struct Case {
    const char* text;
    std::optional<uint32_t> nonce;  // none: refused as a bad nonce
  } cases[] = {
      {R"({"type":"visual_chart"})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":4294967296})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":-1})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":7.0})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":"7"})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":null})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":18446744073709551616})", std::nullopt},
      {R"({"type":"visual_chart","action":"show","nonce":4294967295})", 4294967295u},
      {R"({"type":"visual_chart","action":"show","nonce":0})", 0u},
      {R"({"type":"visual_chart","nonce":2779096485})", 2779096485u},
      {R"({"type":"visual_chart","action":5,"nonce":12})", 12u},  // an action that is not text means show
  };
  for (const auto& c : cases) {
    SharedState state(default_settings());
    state.chart_request.lock()->nonce = 99;
    auto result = visual_chart_action(state, 4, message(c.text), now);
    const VisualChartState chart = state.chart_request.copy();
    if (!c.nonce) {
      EXPECT_EQ(error_of(result), kBadNonce) << c.text;
      EXPECT_EQ(chart.nonce, 99u) << c.text;
      EXPECT_FALSE(chart.expiry) << c.text;
    } else {
      ASSERT_TRUE(result) << c.text << ": " << result.error().text();
      EXPECT_EQ(*result, message(R"({"error":"","ready":false,"scale":0.0})")) << c.text;
      EXPECT_EQ(chart.nonce, *c.nonce) << c.text;
      EXPECT_EQ(chart.owner, 4u);
      EXPECT_EQ(chart.expiry, now + 30s);
    }
  }
  SharedState state(default_settings());
  EXPECT_EQ(error_of(visual_chart_action(state, 1, message(R"({"action":"x","nonce":1})"), now)), kUnknownAction);
  EXPECT_EQ(error_of(visual_chart_action(state, 1, message(R"({"action":"Show","nonce":1})"), now)), kUnknownAction);
  EXPECT_FALSE(state.chart_request.copy().expiry);
}

TEST(VisualChartAction, ReadyAfterTwoFramesAndCaptureOnlyWhileUpWithoutHint) {
  SharedState state(default_settings());
  const MonotonicTime now = std::chrono::steady_clock::now();
  auto status = [&](MonotonicTime at = {}) {
    auto result = visual_chart_action(state, 1, action("status"), at == MonotonicTime{} ? now : at);
    EXPECT_TRUE(result) << result.error().text();
    return result ? to_compact_json(*result) : std::string();
  };
  auto capture = [&](MonotonicTime at = {}) {
    return error_of(visual_chart_action(state, 1, action("capture"), at == MonotonicTime{} ? now : at));
  };

  // A chart left by an earlier show starts over.
  state.chart_request.replace(VisualChartState{kHint, std::nullopt, 1, 9, 1, 2.0f});
  ASSERT_TRUE(visual_chart_action(state, 1, show(5), now));
  EXPECT_EQ(status(), R"({"error":"","ready":false,"scale":0.0})");
  EXPECT_EQ(capture(), "The desktop chart is not ready. ");
  draw_frame(state, 0.45f);
  EXPECT_EQ(status(), R"({"error":"","ready":false,"scale":0.45})");
  EXPECT_EQ(capture(), "The desktop chart is not ready. ");
  draw_frame(state, 0.9083333f);
  EXPECT_EQ(status(), R"({"error":"","ready":true,"scale":0.9083333})");

  // A window too small for the chart: ready, but every capture refused with the hint.
  state.chart_request.lock()->error = kHint;
  EXPECT_EQ(status(), R"({"error":")" + kHint + R"(","ready":true,"scale":0.9083333})");
  EXPECT_EQ(capture(), "The desktop chart is not ready. " + kHint);
  state.chart_request.lock()->error.clear();

  // Past its 30 s the chart is down.
  EXPECT_EQ(capture(now + 30s), "The desktop chart is not ready. ");

  state.chart_request.lock()->scale = NAN;
  EXPECT_EQ(status(), R"({"error":"","ready":true,"scale":null})");

  // "hide" leaves the frame count, so status still reads ready.
  auto hidden = visual_chart_action(state, 1, action("hide"), now);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(to_compact_json(*hidden), R"({"error":"","ready":true,"scale":null})");
  EXPECT_FALSE(state.chart_request.copy().expiry);
  EXPECT_EQ(capture(), "The desktop chart is not ready. ");
}

TEST(VisualChartAction, AnotherClientWaitsUntilHideOrExpiry) {
  SharedState state(default_settings());
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(visual_chart_action(state, 1, show(10), t0));
  for (const Json& request : {show(20), action("status"), action("hide"), action("capture"), action("x")}) {
    EXPECT_EQ(error_of(visual_chart_action(state, 2, request, t0 + 29s)), kOtherOwner) << request;
  }
  EXPECT_EQ(state.chart_request.copy().nonce, 10u);

  // The owner's new show restarts the 30 s and the frame count.
  draw_frame(state, 1.0f);
  ASSERT_TRUE(visual_chart_action(state, 1, show(11), t0 + 20s));
  EXPECT_EQ(state.chart_request.copy().frames_drawn, 0u);
  EXPECT_EQ(error_of(visual_chart_action(state, 2, show(20), t0 + 49s)), kOtherOwner);
  EXPECT_TRUE(visual_chart_action(state, 2, show(20), t0 + 50s));
  EXPECT_EQ(state.chart_request.copy().owner, 2u);

  EXPECT_EQ(error_of(visual_chart_action(state, 1, action("status"), t0 + 51s)), kOtherOwner);
  ASSERT_TRUE(visual_chart_action(state, 2, action("hide"), t0 + 51s));
  EXPECT_TRUE(visual_chart_action(state, 1, show(12), t0 + 51s));
}

TEST(VisualChartAction, ShowRaisesTheWindowAndNoRunStartsWhileTheChartIsUp) {
  test::ScopedEnv env;
  env.unset("DISPLAY");
  auto state = std::make_shared<SharedState>(default_settings());
  auto window = std::make_shared<CountingWindow>();
  state->gui_context.replace(window);

  ASSERT_TRUE(visual_chart_action(*state, 1, action("status")));
  EXPECT_EQ(window->raises.load(), 0);
  ASSERT_TRUE(visual_chart_action(*state, 1, show(1)));
  EXPECT_EQ(window->raises.load(), 1);
  EXPECT_GE(window->repaints.load(), 1);

  EXPECT_FALSE(start_macro_run_default(state, "blocked.d.js", "osr.log('ran')"));
  EXPECT_FALSE(state->engine_running.load());

  ASSERT_TRUE(visual_chart_action(*state, 1, action("hide")));
  ASSERT_TRUE(start_macro_run_default(state, "after.d.js", "osr.log('ran')"));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (state->engine_running.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(state->engine_running.load());
}

}  // namespace
}  // namespace ostrel
