// The demo macros that ship with the program, played against the prelude
// with a recorded bridge that answers as a desktop (and, for the browser
// macros, as the browser side) would: each must get through its main path
// on the API as it is, and end the way its own code says.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/assets/api_fixture.h"
#include "config/embedded_file.h"
#include "support/macro_place.h"

namespace ostrel::test {
namespace {

std::string demo(std::string_view name) {
  for (const EmbeddedFile& f : demo_macro_files()) {
    if (f.name == name) return std::string(f.text);
  }
  ADD_FAILURE() << "no demo macro " << name;
  return {};
}

std::set<std::string> operations(const Played& played) {
  std::set<std::string> ops;
  for (const BridgeCall& c : played.calls) ops.insert(c.op);
  return ops;
}

std::string trace(const Played& played) {
  std::string out;
  for (const BridgeCall& c : played.calls) out += "\n  " + c.op + " " + c.params.dump().substr(0, 200);
  for (const std::string& l : played.logged) out += "\n  log: " + l;
  return out;
}

// Five red squares of 48 to 12 points on one row, left to right.
Json test_squares() {
  Json squares = Json::array();
  int left = 150;
  for (int size : {48, 32, 24, 16, 12}) {
    squares.push_back({{"x", left + size / 2},
                       {"y", 600},
                       {"rect", {{"left", left}, {"top", 600 - size / 2}, {"width", size}, {"height", size}}},
                       {"scope", "desktop"},
                       {"best", size == 48}});
    left += size + 20;
  }
  return squares;
}

Json test_targets(const Json& hit) {
  Json targets = Json::array();
  for (int i = 0; i < 5; ++i) targets.push_back({{"hit", hit}});
  return {{"targets", targets}, {"text", ""}};
}

class DemoMacrosTest : public ApiTest {
 protected:
  DemoMacrosTest() {
    // The demos' pauses are not what these tests are about.
    extra_addon_ = "\nosr.sleep = function (ms) {};\n";
    answer("imageSearch", Json::array());
    answer("colorSearch", Json::array());
    answer("textSearch", Json::array());
    answer("ocrRead", "");
    answer("windowRect", Json::parse(R"({"x": 0, "y": 0, "width": 1280, "height": 800, "source": "host",
                                        "viewport": null})"));
    set_variable(*state_, "!APP_WINDOW", Json::parse(R"({"x": 100, "y": 80, "width": 460, "height": 740})"));
  }
};

TEST_F(DemoMacrosTest, EveryDemoEvaluates) {
  // With nothing on the screen and no desktop macro to call, each one at
  // least starts and ends with an error of its own, never one of the engine's:
  // so each also parses as a whole in the engine that plays it.
  refuse("appRun", "no desktop macro here");
  for (const EmbeddedFile& f : demo_macro_files()) {
    SCOPED_TRACE(f.name);
    const Played played = play(std::string(f.text));
    EXPECT_NE(played.outcome.kind, RunOutcome::Kind::None);
    for (const char* engine_error : {"SyntaxError", "TypeError", "ReferenceError", "RangeError"}) {
      EXPECT_EQ(played.outcome.message.find(engine_error), std::string::npos) << played.outcome.message
                                                                              << trace(played);
    }
  }
}

TEST_F(DemoMacrosTest, AccuracyTestClicksEverySquareAndPasses) {
  answer("colorSearch", test_squares());
  answer("textSearch", Json::parse(R"([{"text": "Reset", "x": 300, "y": 700, "scope": "desktop", "best": true,
                                        "rect": {"left": 280, "top": 690, "width": 40, "height": 20}}])"));
  set_variable(*state_, "!TEST_TARGETS", test_targets(Json::array({0, 1})));
  const Played played = play(demo("AccuracyTest_DesktopApp.d.js"), Json{{"rounds", 2}});
  EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
  // Five squares in each round, and "Reset" before round 2 and at the end.
  const auto clicks = std::count_if(played.calls.begin(), played.calls.end(),
                                    [](const BridgeCall& c) { return c.op == "tClick"; });
  EXPECT_EQ(clicks, 12);
  EXPECT_EQ(played.calls.back().op, "macroResult");
  EXPECT_EQ(played.calls.back().params["value"]["worstOffsetPx"], 1);
  EXPECT_TRUE(played.logged.back().starts_with("AccuracyTest passed: 10 clicks")) << trace(played);
}

TEST_F(DemoMacrosTest, GuiSelfTestRunsEveryCheck) {
  answer("colorSearch", test_squares());
  answer("textSearch", Json::parse(R"([{"text": "Ostrel", "x": 200, "y": 100, "scope": "desktop", "best": true,
                                        "rect": {"left": 180, "top": 95, "width": 40, "height": 10}}])"));
  answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 1, "height": 1, "colors": ["#27ae60"]})"));
  set_variable(*state_, "!TEST_TARGETS", test_targets(nullptr));
  const Played played = play(demo("Desktop App GUI SelfTest.d.js"));
  // Nothing on this "screen" answers the clicks, so those checks fail, and
  // only those.
  EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_TRUE(without_macro_place(played.outcome.message).starts_with("GUI self-test: "))
      << played.outcome.message << trace(played);
  EXPECT_NE(played.outcome.message.find("checks failed: click on the 48 pt square lands within 3 pt of its centre"),
            std::string::npos)
      << played.outcome.message;
  EXPECT_NE(std::find(played.logged.begin(), played.logged.end(), "PASS square 5 turned green — #27ae60"),
            played.logged.end())
      << trace(played);
  const std::set<std::string> used = {"appVersion", "appFocus", "textSearch", "tClick",
                                      "colorSearch", "pixels",   "tType",      "macroResult"};
  EXPECT_EQ(operations(played), used) << trace(played);
}

TEST_F(DemoMacrosTest, DinoFindsTheTRexAndPlaysUntilTheTimeIsUp) {
  answer("colorSearch", Json::parse(R"([{"x": 122, "y": 323, "scope": "desktop", "best": true,
                                         "rect": {"left": 100, "top": 300, "width": 44, "height": 47}}])"));
  answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 2, "height": 2, "scale": 1,
                                   "colors": ["#ffffff", "#ffffff", "#ffffff", "#ffffff"]})"));
  // What the score line reads, and the score taken from it: the current
  // score blinks at every hundred, leaving the high score alone on the line.
  const std::pair<const char*, Json> reads[] = {
      {"HI 00412 00042", 42}, {"00031", 31}, {"HI 01696", nullptr}, {"HI 00255 002755", nullptr}};
  for (const auto& [line, score] : reads) {
    SCOPED_TRACE(line);
    answer("ocrRead", line);
    const Played played = play(demo("Play Chrome Dino Game.d.js"), Json{{"seconds", 0.2}});
    EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
    ASSERT_GE(played.calls.size(), 2u) << trace(played);
    EXPECT_EQ(played.calls[0].op, "windowRect");
    EXPECT_EQ(played.calls[1].op, "open");
    EXPECT_EQ(played.calls[1].params, Json::parse(R"({"url": "chrome://dino"})"));
    const auto result = std::find_if(played.calls.begin(), played.calls.end(),
                                     [](const BridgeCall& c) { return c.op == "macroResult"; });
    ASSERT_NE(result, played.calls.end()) << trace(played);
    EXPECT_EQ(result->params["value"]["score"], score);
    EXPECT_EQ(result->params["value"]["games"], 1);
  }
}

// After Space the browser draws the running game elsewhere and larger: the
// rows watched, the column through the head and the score are those of the
// T-rex found there, and a game whose ground stands still without "GAME OVER"
// on the screen ends all the same.
TEST_F(DemoMacrosTest, DinoFollowsTheGameWhereItRunsAndEndsWhenItStandsStill) {
  extra_addon_ += R"(
var spaced = false;
var pressKey = osr.desktop.press;
osr.desktop.press = function (key) {
  if (key === 'Space') spaced = true;
  return pressKey.apply(this, arguments);
};
osr.findColors = function () {
  var rect = spaced ? {left: 60, top: 400, width: 88, height: 94} : {left: 300, top: 300, width: 44, height: 47};
  return [{x: rect.left, y: rect.top, scope: 'desktop', best: true, rect: rect}];
};
)";
  answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 2, "height": 1, "scale": 1,
                                   "colors": ["#ffffff", "#535353"]})"));
  answer("ocrRead", "HI 00412 00031");
  const Played played = play(demo("Play Chrome Dino Game.d.js"));
  EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_TRUE(without_macro_place(played.outcome.message).starts_with("Dino: score 31 is below 2000 after "))
      << played.outcome.message << trace(played);
  EXPECT_NE(std::find(played.logged.begin(), played.logged.end(), "the game moved: T-rex at 60,400"),
            played.logged.end())
      << trace(played);
  // Two game pixels per screen pixel now: the low row 28 pixels above the
  // feet at 494, just in front of the nose at 148.
  const auto low_row = std::find_if(played.calls.begin(), played.calls.end(), [](const BridgeCall& c) {
    return c.op == "pixels" && c.params["area"]["y"] == 466 && c.params["area"]["x"] == 152;
  });
  EXPECT_NE(low_row, played.calls.end()) << trace(played);
  const auto score = std::find_if(played.calls.rbegin(), played.calls.rend(),
                                  [](const BridgeCall& c) { return c.op == "ocrRead"; });
  ASSERT_NE(score, played.calls.rend());
  EXPECT_LT(score->params["area"]["y"].get<int>(), 400) << score->params.dump();
}

TEST_F(DemoMacrosTest, DinoOnWaylandTypesTheAddressAndStopsAtGameOver) {
  answer("colorSearch", Json::parse(R"([{"x": 122, "y": 323, "scope": "desktop", "best": true,
                                         "rect": {"left": 100, "top": 300, "width": 44, "height": 47}}])"));
  answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 2, "height": 2, "scale": 1,
                                   "colors": ["#ffffff", "#ffffff", "#ffffff", "#ffffff"]})"));
  answer("textSearch", Json::parse(R"([{"text": "GAME OVER", "x": 300, "y": 250, "scope": "desktop", "best": true,
                                        "rect": {"left": 250, "top": 240, "width": 100, "height": 20}}])"));
  answer("ocrRead", "HI 00412 00042");
  ScopedEnv wayland;
  wayland.set("XDG_SESSION_TYPE", "wayland");
  const Played played = play(demo("Play Chrome Dino Game (Wayland).d.js"));
  // A frozen ground line and the text "GAME OVER": the game ended below the target.
  EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_TRUE(without_macro_place(played.outcome.message).starts_with("Dino (Wayland): score 42 is below 2000 after "))
      << played.outcome.message << trace(played);
  ASSERT_GE(played.calls.size(), 5u);
  EXPECT_EQ(played.calls[0].params, Json::parse(R"({"text": "${KEY_CTRL+l}"})"));
  EXPECT_EQ(played.calls[1].params, Json::parse(R"({"text": "chrome://dino"})"));
  EXPECT_EQ(played.calls[2].params, Json::parse(R"({"text": "${KEY_ENTER}"})"));
  // The T-rex is searched on the whole screen.
  EXPECT_EQ(played.calls[3].op, "colorSearch");
  EXPECT_FALSE(played.calls[3].params.contains("area"));
  // Then Space starts the game.
  const auto space = std::find_if(played.calls.begin() + 4, played.calls.end(),
                                  [](const BridgeCall& c) { return c.op == "tType"; });
  ASSERT_NE(space, played.calls.end());
  EXPECT_EQ(space->params, Json::parse(R"({"text": "${KEY_SPACE}"})"));
}

TEST_F(DemoMacrosTest, DinoForWaylandStopsOnX11BeforeTypingAnything) {
  // There the typing would go to whatever window has the focus.
  const Played played = play(demo("Play Chrome Dino Game (Wayland).d.js"));
  EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_EQ(without_macro_place(played.outcome.message),
            "Dino (Wayland): this is an X11 session, not Wayland — play \"Play Chrome Dino Game.d.js\" instead: it "
            "finds the browser and brings it to the front itself")
      << trace(played);
  EXPECT_TRUE(played.calls.empty()) << trace(played);
}

TEST_F(DemoMacrosTest, FlappyCalledFromTheBrowserPlaysInTheGivenArea) {
  answer("colorSearch", Json::parse(R"([{"x": 200, "y": 300, "scope": "desktop", "best": true,
                                         "rect": {"left": 190, "top": 290, "width": 20, "height": 20}}])"));
  answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 1, "height": 4, "scale": 1,
                                   "colors": ["#4ec0ca", "#f8b733", "#f8b733", "#4ec0ca"]})"));
  const Json args = Json::parse(R"({"alreadyOpen": true, "seconds": 0.2,
                                    "game": {"left": 0, "top": 0, "width": 400, "height": 300}})");
  const Json context = Json::parse(R"({"scope": "desktop", "area": {"x": 100, "y": 100, "width": 800,
                                       "height": 600}, "viewportArea": {"width": 400}, "scale": 2})");
  const Played played = play(demo("Play Flappy Bird.d.js"), args, context);
  EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
  // The bird is looked for in the left half of the game area the call gave.
  ASSERT_FALSE(played.calls.empty());
  EXPECT_EQ(played.calls[0].op, "windowFocus");
  EXPECT_EQ(played.calls[1].op, "colorSearch");
  EXPECT_EQ(played.calls[1].params["area"], Json::parse(R"({"x": 100, "y": 100, "width": 400, "height": 600})"));
  EXPECT_EQ(played.calls[2].op, "tType");
  EXPECT_EQ(played.calls[2].params, Json::parse(R"({"text": "${KEY_SPACE}"})"));
  EXPECT_EQ(played.calls.back().op, "macroResult");
  EXPECT_EQ(played.calls.back().params["value"]["passed"], true);
}

// Without a browser the games cannot start: xdg-open's failure reaches only
// the terminal, so each says itself that no browser was found and what to
// install, instead of "the T-rex is not on the screen".
TEST_F(DemoMacrosTest, GamesWithoutABrowserSayWhatToInstall) {
  refuse("windowRect", "osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?");
  struct Case {
    const char* demo;
    const char* says;
    bool opens;  // xdg-open may still start a browser for a web page
  } cases[] = {
      {"Play Chrome Dino Game.d.js", "Dino: no web browser was found on the desktop", false},
      {"Play Flappy Bird.d.js", "Flappy: no web browser was found", true},
  };
  for (const Case& c : cases) {
    const Played played = play(demo(c.demo));
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed) << c.demo;
    const std::string message = without_macro_place(played.outcome.message);
    EXPECT_TRUE(message.starts_with(c.says)) << message << trace(played);
    EXPECT_NE(message.find("sudo apt-get install chromium"), std::string::npos) << message;
    EXPECT_EQ(operations(played).contains("open"), c.opens) << trace(played);
    EXPECT_FALSE(operations(played).contains("colorSearch")) << trace(played);
  }
}

// Under Wayland the X window list misses a browser that runs on Wayland
// itself: the games open their page all the same and look for it on the screen.
TEST_F(DemoMacrosTest, GamesOnWaylandLookForThePageWhateverTheWindowList) {
  refuse("windowRect", "osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?");
  ScopedEnv wayland;
  wayland.set("XDG_SESSION_TYPE", "wayland");
  struct Case {
    const char* demo;
    const char* says;
  } cases[] = {
      {"Play Chrome Dino Game.d.js", "Dino: the T-rex is not on the screen"},
      {"Play Flappy Bird.d.js", "Flappy: no game on the screen"},
  };
  for (const Case& c : cases) {
    const Played played = play(demo(c.demo));
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed) << c.demo;
    const std::string message = without_macro_place(played.outcome.message);
    EXPECT_TRUE(message.starts_with(c.says)) << message << trace(played);
    EXPECT_TRUE(operations(played).contains("open")) << trace(played);
    EXPECT_TRUE(operations(played).contains("colorSearch")) << trace(played);
  }
}

TEST_F(DemoMacrosTest, BrowserMacrosHandTheGameToTheDesktop) {
  // Played here as the browser side would answer them.
  answer("elementSearch", Json::parse(R"([{"rect": {"left": 10, "top": 20, "width": 480, "height": 640}}])"));
  answer("appRun", Json::parse(R"({"survivedSeconds": 300, "flaps": 512, "passed": true, "score": 2100,
                                   "best": 2400, "games": 3})"));
  Played played = play(demo("Play Flappy Bird from Browser.js"));
  EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
  ASSERT_EQ(played.calls.size(), 4u) << trace(played);
  EXPECT_EQ(played.calls[1].params, Json::parse(R"({"width": 960, "height": 720})"));
  EXPECT_EQ(played.calls[3].params["args"]["game"],
            Json::parse(R"({"left": 10, "top": 20, "width": 480, "height": 640})"));
  EXPECT_EQ(played.calls[3].params["options"], Json::parse(R"({"timeoutMs": 360000})"));

  played = play(demo("Play Dino from Browser.js"));
  EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
  ASSERT_EQ(played.calls.size(), 2u) << trace(played);
  EXPECT_EQ(played.calls[0].params["args"], Json::parse(R"({"seconds": 180})"));
  EXPECT_EQ(played.calls[1].op, "macroResult");
  EXPECT_EQ(played.calls[1].params["value"]["best"], 2400);
}

}  // namespace
}  // namespace ostrel::test
