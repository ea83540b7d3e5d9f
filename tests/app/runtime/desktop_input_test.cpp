// Mouse, wheel and keyboard operations of desktop macros on a private X
// server: what a window under the pointer receives, the input cues and the
// display border, the last input point and the keys a stop lets go of.
#include "runtime/ops_input.h"

#include <gtest/gtest.h>

#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "backend/input_backend.h"
#include "desktop/wheel_remainder.h"
#include "dispatch/host_dispatch.h"
#include "host/input/input_rig.h"
#include "runtime/bridge_dispatch.h"
#include "runtime/failsafe.h"

namespace ostrel {
namespace {

using test::only;
using test::take_overlay_requests;

// Sends desktop input operations through the same bridge dispatch that macros use, and checks what
// the input rig's window receives. The runtime fixture supplies the shared state.
class DesktopInput : public test::RuntimeTest {
 protected:
  // Clears the wheel remainder and discards earlier overlay requests, so wheel event counts and
  // overlay checks see only this test's input.
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    restore_wheel_remainder({});
    (void)take_overlay_requests();
  }

  Result<Json> dispatch(const std::string& op, const Json& params) {
    return dispatch_bridge_op(context_, op, params);
  }
  // Waits for as many events as `expected` names, answers their trace and
  // clears them.
  std::string received(const std::string& expected) {
    // The count is the number of space-separated tokens, so "B+5 B-5" waits for two events.
    auto events = rig_.settle(static_cast<size_t>(std::count(expected.begin(), expected.end(), ' ') + 1));
    rig_.window().clear_input_events();
    return test::input_trace(events);
  }
  // Decides whether the border and input cues are requested, as the test without animations shows.
  void set_animations(bool on) { state_->settings.lock()->playDesktopAnimations = on; }
  // The point where the latest pointer input was aimed, kept in the shared state.
  ScreenPoint last_point() { return state_->last_input_point.copy(); }

  test::InputRig rig_;  // after the fixture's environment: its display is the session's
  BridgeContext context_{state_, false};
};

// A click on a finder's match goes to its x and y, (120, 80), not to the rect's corner. Each typed
// character is a press and a release, ${KEY_ENTER} gives Return, and a held Shift makes a arrive
// as A. deltaY 300 gives three presses of button 5, the X scroll-down button. Typing and the wheel
// leave the last point at the match.
TEST_F(DesktopInput, AMacroClicksTypesHoldsAndScrolls) {
  const std::string macro = std::string(test::kBridgeHelper) +
                            "bridge('tClick', {x: 400, y: 300});\n"
                            // A finder's match as the macro passes it on: its centre and scope count.
                            "var match = {x: 120, y: 80, rect: {left: 100, top: 60, width: 40, height: 40},\n"
                            "             scope: 'desktop', score: 0.97, frameId: 0, tag: ''};\n"
                            "bridge('tClick', match);\n"
                            "bridge('tType', {text: 'hello${KEY_ENTER}'});\n"
                            "bridge('keyDown', {text: '${KEY_SHIFT}'});\n"
                            "bridge('tType', {text: 'a'});\n"
                            "bridge('keyUp', {text: '${KEY_SHIFT}'});\n"
                            "bridge('tWheel', {deltaX: 0, deltaY: 300});\n";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const std::string expected =
      "M(400,300) B+1 B-1 M(120,80) B+1 B-1 +h -h +e -e +l -l +l -l +o -o +Return -Return "
      "+Shift_L +A -A -Shift_L B+5 B-5 B+5 B-5 B+5 B-5";
  EXPECT_EQ(received(expected), expected);
  EXPECT_EQ(last_point().x, 120.0);
  EXPECT_EQ(last_point().y, 80.0);
}

// The same through the osr API as macros write it.
TEST_F(DesktopInput, TheOsrApiClicksTypesHoldsAndScrolls) {
  // Expects exactly the trace of the bridge-level run above.
  const std::string macro =
      "osr.desktop.mouse.click(400, 300);\n"
      "var match = {x: 120, y: 80, rect: {left: 100, top: 60, width: 40, height: 40}, scope: 'desktop'};\n"
      "osr.desktop.click(match);\n"
      "osr.desktop.keyboard.type('hello${KEY_ENTER}');\n"
      "osr.desktop.keyboard.down('Shift');\n"
      "osr.desktop.keyboard.type('a');\n"
      "osr.desktop.keyboard.up('Shift');\n"
      "osr.desktop.mouse.wheel(0, 300);\n";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const std::string expected =
      "M(400,300) B+1 B-1 M(120,80) B+1 B-1 +h -h +e -e +l -l +l -l +o -o +Return -Return "
      "+Shift_L +A -A -Shift_L B+5 B-5 B+5 B-5 B+5 B-5";
  EXPECT_EQ(received(expected), expected);

  // The run showed the border once and a cue per input, and its end hid the
  // border and the banner.
  const auto overlays = take_overlay_requests();
  EXPECT_EQ(only(overlays, "show_display_border").size(), 1u);
  EXPECT_FALSE(only(overlays, "show_input_cue").empty());
  // The last two requests are checked, so at least two must exist: the border is hidden before the
  // banner.
  ASSERT_GE(overlays.size(), 2u);
  EXPECT_EQ(overlays[overlays.size() - 2].method, "hide_display_border");
  EXPECT_EQ(overlays.back().method, "hide_banner");
}

// Each operation moves to its point first. Only lowercase right and middle select buttons 3 and 2,
// each with its own cue colour, while "Right" and the number 1 fall back to button 1. Scope
// "BROWSER" is not the browser scope and is treated as desktop. x 13.4 reaches the window as 13,
// while the last point and the cue keep 13.4.
TEST_F(DesktopInput, PointsButtonsAndScopes) {
  struct Case {
    const char* op;
    Json params;
    std::string events;
    const char* cue_kind;
    const char* cue_color;
  };
  const Case cases[] = {
      {"tMove", {{"x", 10}, {"y", 20}}, "M(10,20)", "move", "#FF6A00"},
      {"tDown", {{"x", 11}, {"y", 21}, {"scope", "desktop"}}, "M(11,21) B+1", "down", "#FF6A00"},
      {"tUp", {{"x", 12}, {"y", 22}, {"scope", "BROWSER"}}, "M(12,22) B-1", "up", "#FF6A00"},
      {"tClick", {{"x", 13.4}, {"y", 23}, {"button", "right"}}, "M(13,23) B+3 B-3", "click", "#2F80ED"},
      {"tClick", {{"x", 14}, {"y", 24}, {"button", "middle"}}, "M(14,24) B+2 B-2", "click", "#27AE60"},
      {"tClick", {{"x", 15}, {"y", 25}, {"button", "Right"}}, "M(15,25) B+1 B-1", "click", "#FF6A00"},
      {"tClick", {{"x", 16}, {"y", 26}, {"button", 1}}, "M(16,26) B+1 B-1", "click", "#FF6A00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto reply = dispatch(c.op, c.params);
    ASSERT_TRUE(reply) << reply.error().text();
    // Input operations reply with JSON null.
    EXPECT_EQ(*reply, Json(nullptr));
    EXPECT_EQ(received(c.events), c.events);
    const double x = c.params["x"].get<double>(), y = c.params["y"].get<double>();
    EXPECT_EQ(last_point().x, x);
    EXPECT_EQ(last_point().y, y);
    auto cues = only(take_overlay_requests(), "show_input_cue");
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].params, (Json{{"x", x}, {"y", y}, {"kind", c.cue_kind}, {"color", c.cue_color}}));
  }
}

// Every refusal comes before any input. The last point stays at the 400, 300 a fresh session holds
// here, no border or cue is requested and the window gets nothing. Lowercase browser scope gets
// the extension message, and a non-object params value reads as a missing point.
TEST_F(DesktopInput, RefusedPointsChangeNothing) {
  struct Case {
    const char* op;
    Json params;
    std::string error;
  } cases[] = {
      {"tMove", {{"x", 5}}, "osr.desktop.mouse.move: need finite (x, y)"},
      {"tClick", {{"x", "5"}, {"y", 1}}, "osr.desktop.mouse.click: need finite (x, y)"},
      {"tUp", Json("not an object"), "osr.desktop.mouse.up: need finite (x, y)"},
      {"tDown",
       {{"x", 1}, {"y", 2}, {"scope", "browser"}},
       "osr.desktop.mouse.down: {scope: 'browser'} (viewport coordinates) needs the browser extension — the desktop "
       "app only has screen coordinates"},
  };
  for (const Case& c : cases) {
    auto reply = dispatch(c.op, c.params);
    ASSERT_FALSE(reply) << c.params.dump();
    EXPECT_EQ(reply.error().text(), c.error);
  }
  EXPECT_EQ(last_point().x, 400.0);
  EXPECT_EQ(last_point().y, 300.0);
  EXPECT_TRUE(take_overlay_requests().empty()) << "neither border nor cue";
  EXPECT_FALSE(context_.display_border_shown);
  EXPECT_TRUE(rig_.window().input_events().empty());
}

// The first input of a session requests the border, then its cue. A typing cue has no point of its
// own and sits at the last point: 400, 300 at first, then 50, 60 after the move. Later inputs do
// not request the border again.
TEST_F(DesktopInput, TheTypingCueSitsAtTheLastPointAndTheBorderComesOnce) {
  ASSERT_TRUE(dispatch("tType", Json{{"text", "x"}}));
  auto first = take_overlay_requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].method, "show_display_border");
  EXPECT_EQ(first[1].params, (Json{{"x", 400.0}, {"y", 300.0}, {"kind", "type"}, {"color", "#7C3AED"}}));

  ASSERT_TRUE(dispatch("tMove", Json{{"x", 50}, {"y", 60}}));
  ASSERT_TRUE(dispatch("tType", Json{{"text", "y"}}));
  auto later = take_overlay_requests();
  EXPECT_TRUE(only(later, "show_display_border").empty());
  auto cues = only(later, "show_input_cue");
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[1].params, (Json{{"x", 50.0}, {"y", 60.0}, {"kind", "type"}, {"color", "#7C3AED"}}));
  EXPECT_EQ(received("+x -x M(50,60) +y -y"), "+x -x M(50,60) +y -y");
}

// With animations off, no border or cue is requested, but the last point still follows the click
// to 30, 40. The border is not marked as shown, so the first input after animations are turned on
// requests it before its cue.
TEST_F(DesktopInput, WithoutAnimationsNoCueAndTheBorderWaitsUntilTheyAreOn) {
  set_animations(false);
  ASSERT_TRUE(dispatch("tClick", Json{{"x", 30}, {"y", 40}}));
  ASSERT_TRUE(dispatch("tType", Json{{"text", "q"}}));
  EXPECT_TRUE(take_overlay_requests().empty());
  EXPECT_FALSE(context_.display_border_shown);
  EXPECT_EQ(last_point().x, 30.0);

  set_animations(true);
  ASSERT_TRUE(dispatch("tMove", Json{{"x", 31}, {"y", 41}}));
  auto requests = take_overlay_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "show_display_border");
  EXPECT_EQ(requests[1].method, "show_input_cue");
}

TEST_F(DesktopInput, WheelKeysAndHostErrors) {
  // The macro's unit is replaced: the host refuses "line" for pixel deltas.
  ASSERT_TRUE(dispatch("tWheel", Json{{"deltaX", 0}, {"deltaY", 120}, {"unit", "line"}}));
  EXPECT_EQ(received("B+5 B-5"), "B+5 B-5");
  // A deltaX of -250 gives two presses of button 6, the X scroll-left button.
  ASSERT_TRUE(dispatch("tWheel", Json{{"deltaX", -250}, {"deltaY", 0}}));
  EXPECT_EQ(received("B+6 B-6 B+6 B-6"), "B+6 B-6 B+6 B-6");

  ASSERT_TRUE(dispatch("keyDown", Json{{"text", "${KEY_CTRL}"}}));
  EXPECT_EQ(received("+Control_L"), "+Control_L");
  ASSERT_TRUE(dispatch("keyUp", Json{{"text", "${KEY_CTRL}"}}));
  EXPECT_EQ(received("-Control_L"), "-Control_L");
  // No text is the empty text: nothing to press, and no error.
  EXPECT_EQ(dispatch("keyDown", Json::object()).value(), Json(nullptr));

  // Host errors pass through unchanged: an unknown key name gives the same text as calling
  // send_text directly, and a wheel without deltaX gets the host's bad_params error.
  EXPECT_EQ(dispatch("tType", Json{{"text", "${KEY_NOPE}"}}).error().text(),
            host_dispatch("send_text", Json{{"text", "${KEY_NOPE}"}}).error().text());
  EXPECT_TRUE(dispatch("tWheel", Json{{"deltaY", 1}}).error().text().starts_with("bad_params:"));
  // Neither the wheels nor the key presses requested a cue. The one cue belongs to the failed
  // typing, and it was requested before the host refused the call.
  EXPECT_TRUE(only(take_overlay_requests(), "show_input_cue").size() == 1) << "only the typing cue";
}

// With the X server lost, the host call fails and its error is returned as it is. The last point
// and the cue were recorded before that call, so both reflect the refused click.
TEST_F(DesktopInput, AFailedHostCallKeepsThePointAndTheCue) {
  rig_.display().lose_server();
  auto reply = dispatch("tClick", Json{{"x", 70}, {"y", 80}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), host_dispatch("send_mouse_event", Json{{"type", 3}, {"button", 0}, {"x", 70.0}, {"y", 80.0}})
                               .error().text());
  EXPECT_EQ(last_point().x, 70.0);
  EXPECT_EQ(only(take_overlay_requests(), "show_input_cue").size(), 1u);
}

// A stop releases only the keys the macro still holds. q was pressed and never let go, so the stop
// sends its release, while F5 was already released and is not released again.
TEST_F(DesktopInput, AStopLetsGoOfKeysTheMacroHeld) {
  // q is none of the keys released on every stop.
  ASSERT_TRUE(start(std::string(test::kBridgeHelper) +
                    "bridge('keyDown', {text: 'q'});\n"
                    "bridge('keyDown', {text: '${KEY_F5}'});\n"
                    "bridge('keyUp', {text: '${KEY_F5}'});\n"
                    "osr.log('holding');\n"
                    "osr.sleep(20000);\n"));
  // Waiting for the logged line makes sure every key call before it has run.
  ASSERT_TRUE(wait_for_line("holding"));
  EXPECT_EQ(received("+q +F5 -F5"), "+q +F5 -F5");
  // The reason passed to the stop shows up in the run's failure text.
  request_stop(*state_, "test");
  wait_for_end();
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
  EXPECT_EQ(received("-q"), "-q");

  // Released once: the next release has nothing of the macro's left.
  release_held_keys();
  // Settles the rig with no events expected, so the trace below checks whatever did arrive.
  rig_.settle(0);
  EXPECT_EQ(test::key_trace(rig_.window().input_events()), "");
}

}  // namespace
}  // namespace ostrel
