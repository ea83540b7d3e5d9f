// The operations on the program itself: banner, its own window, the run's
// result, trace notes, the self-test and the calls the program refuses.
#include <gtest/gtest.h>

#include <atomic>

#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/ops_open.h"
#include "runtime/ops_program.h"
#include "runtime/ops_window.h"

namespace ostrel {
namespace {

using test::only;
using test::take_overlay_requests;

// Calls operations straight through dispatch_bridge_op with a context over the fixture's shared
// state, without running a macro.
class AppOps : public test::RuntimeTest {
 protected:
  // Drains overlay requests already queued, so each test's take sees only what that test caused.
  void SetUp() override { (void)take_overlay_requests(); }
  Result<Json> dispatch(const std::string& op, const Json& params = Json::object()) {
    return dispatch_bridge_op(context_, op, params);
  }
  BridgeContext context_{state_, false};
};

// The banner keeps only text. Tags are dropped, a '<' with no closing '>' drops the rest, a lone
// '>' goes, and entities stay undecoded. Every whitespace run, including no-break, em and
// ideographic spaces, becomes one space and is trimmed at both ends. The hold time defaults to
// 4000 ms, durationMs beats seconds, fractions are cut (1.2345 s is 1234 ms), and the result stays
// within 500..60000. A string durationMs is ignored, so -3 s falls to 500. No text left, or html
// that is not a string, means no banner.
TEST(Banner, PlainTextAndHoldTime) {
  struct Case {
    Json params;
    std::optional<BannerRequest> banner;
  } cases[] = {
      {{{"html", "<b>Step 2</b><br>\n  done"}}, BannerRequest{"Step 2 done", 4000}},
      {{{"html", "a > b"}}, BannerRequest{"a b", 4000}},
      {{{"html", "x<unclosed tag"}}, BannerRequest{"x", 4000}},
      {{{"html", "\u00a0caf\u00e9\u2003&amp;\tfin\u3000"}}, BannerRequest{"caf\u00e9 &amp; fin", 4000}},
      {{{"html", "x"}, {"durationMs", 100}}, BannerRequest{"x", 500}},
      {{{"html", "x"}, {"seconds", 90}}, BannerRequest{"x", 60000}},
      {{{"html", "x"}, {"durationMs", 700}, {"seconds", 9}}, BannerRequest{"x", 700}},
      {{{"html", "x"}, {"seconds", 1.2345}}, BannerRequest{"x", 1234}},
      {{{"html", "x"}, {"durationMs", "9000"}, {"seconds", -3}}, BannerRequest{"x", 500}},
      {{{"html", "<p> </p>"}}, std::nullopt},
      {{{"html", 5}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(banner_request(c.params), c.banner) << c.params.dump();
}

TEST_F(AppOps, BannerIsLoggedAndShown) {
  // Returns null and sends the overlay only the stripped text, not the hold time.
  EXPECT_EQ(dispatch("banner", Json{{"html", "<i>Hello</i>   world"}, {"seconds", 2}}).value(), Json(nullptr));
  auto shown = only(take_overlay_requests(), "show_banner");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].params, (Json{{"text", "Hello world"}}));
  auto line = line_with("banner: Hello world");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->kind, "info");
  EXPECT_EQ(line->color, "");

  // Nothing to show: nothing logged or shown, and no error.
  EXPECT_EQ(dispatch("banner", Json{{"html", "<br>"}}).value(), Json(nullptr));
  EXPECT_TRUE(take_overlay_requests().empty());
  // Only the first banner's line is in the log.
  EXPECT_EQ(log().size(), 1u);
}

// Records what the operation asks of the program's window.
class RecordingWindow : public GuiContextHandle {
 public:
  void request_repaint() override { ++repaints; }
  void bring_to_front() override { ++raises; }
  // The counters are atomic because the window calls may come from another thread while the test
  // reads them.
  std::atomic<int> repaints{0};
  std::atomic<int> raises{0};
};

TEST_F(AppOps, AppFocusAsksTheWindowThreadOrSaysThereIsNoWindow) {
  // Before a window is set, the call fails and names the native-host role.
  EXPECT_EQ(dispatch("appFocus").error(), "osr.app.focus: no app window (native-host role)");
  auto window = std::make_shared<RecordingWindow>();
  state_->gui_context.replace(window);
  EXPECT_EQ(dispatch("appFocus").value(), (Json{{"focused", true}}));
  EXPECT_EQ(window->raises.load(), 1);
  // At least one repaint is required, not an exact count.
  EXPECT_GE(window->repaints.load(), 1);
}

TEST_F(AppOps, MacroResultTraceNotesAndSelfTest) {
  state_->run.lock()->macro_result = Json("earlier");
  // With no value, the stored result is reset to null, replacing the earlier one.
  EXPECT_EQ(dispatch("macroResult").value(), Json(nullptr));
  EXPECT_EQ(state_->run.copy().macro_result, Json(nullptr));
  // Only the value key is kept; other keys are ignored.
  EXPECT_EQ(dispatch("macroResult", Json{{"value", {{"a", 1}}}, {"other", 2}}).value(), Json(nullptr));
  EXPECT_EQ(state_->run.copy().macro_result, (Json{{"a", 1}}));

  // offsetTrace accepts any parameters, even a non-object, returns null and writes nothing to the
  // log.
  EXPECT_EQ(dispatch("offsetTrace", Json{{"ax", 1}, {"x", 2}}).value(), Json(nullptr));
  EXPECT_EQ(dispatch("offsetTrace", Json("anything")).value(), Json(nullptr));
  EXPECT_TRUE(log().empty());

  // The self-test's own answer, unchanged: here its refusal while one runs.
  state_->self_test.lock()->running = true;
  // Because running was set above, the call refuses instead of starting.
  const Result<Json> self_test = dispatch("selfTest");
  ASSERT_FALSE(self_test);
  EXPECT_EQ(self_test.error(), "self-test already running");
}

TEST_F(AppOps, RefusedCalls) {
  // The parameters do not affect the refusal; a bare string is accepted.
  EXPECT_EQ(dispatch("windowMinimize", Json("x")).error(), "osr.window.minimize: not supported in the desktop app");
  EXPECT_EQ(dispatch("screenshot").error(),
            "osr.screenshot: use osr.shot.desktop(name) / osr.shot.area(rect, name) in the desktop app");
  const std::string app_run = dispatch("appRun").error();
  const std::vector<std::string> lines = {
      "osr.app.run(...) is a browser-to-desktop call, but the current macro already runs in the desktop app. Calling "
      "another desktop macro by name from a running desktop macro is not currently supported. For reusable logic "
      "within this desktop macro, define a normal function and call it:",
      "",
      "Example in the current .d.js macro:",
      "function runShared(input) { return { total: input.left + input.right }; }",
      "var result = runShared({left: 2, right: 3});",
      "",
      "Pass values with function arguments and return; osr.args and osr.result do not create a separate local call. "
      "The desktop app does not currently resolve // @include directives; that feature belongs to the browser "
      "runner. Do not substitute osr.runMacro(...) or osr.run(\"run\", ...), and do not route through the browser "
      "to call back into this waiting app; it will be busy.",
  };
  std::string joined;
  // Lines are joined by single newlines with none at the end, so each of the two empty entries
  // makes a blank line.
  for (size_t i = 0; i < lines.size(); ++i) joined += (i == 0 ? "" : "\n") + lines[i];
  EXPECT_EQ(app_run, joined);
}

}  // namespace
}  // namespace ostrel
