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
#include "support/test_files.h"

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

// The stand-in game of dino_stand_in.js with these settings (members of a
// JavaScript object), telling the run's log what happens in it.
std::string dino_stand_in(const std::string& settings) {
  return "\nvar DINO = {" + settings + (settings.empty() ? "" : ", ") +
         "log: function (text) { osr.log(text); }};\n" +
         read_file(std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/app/assets/dino_stand_in.js");
}

// After Space the game's ground line stretches out in front of the T-rex:
// from then on the screen row `y` reads dark, however wide, and the ground
// strip under it changes from read to read for a little while (the game
// runs), then no more (it is over).
std::string ground_line_after_space(int y) {
  return R"(
var spaced = false;
var pressKey = osr.desktop.press;
osr.desktop.press = function (key) {
  if (key === 'Space') spaced = true;
  return pressKey.apply(this, arguments);
};
var readPixels = osr.pixels;
var groundReads = 0;
osr.pixels = function (area) {
  var read = readPixels.apply(this, arguments);
  if (spaced && area.y === )" +
         std::to_string(y) + R"() {
    read.colors = [];
    for (var i = 0; i < area.width; i++) read.colors.push('#535353');
  } else if (spaced && area.height > 1 && groundReads < 6) {
    read.colors = read.colors.slice();
    read.colors[0] = groundReads++ % 2 ? '#535353' : '#f7f7f7';
  }
  return read;
};
)";
}

// The last lines of the log, for a failure's message.
std::string last_lines(const Played& played, size_t count) {
  std::string out;
  const size_t from = played.logged.size() > count ? played.logged.size() - count : 0;
  for (size_t i = from; i < played.logged.size(); ++i) out += "\n  log: " + played.logged[i];
  return out;
}

bool is_wayland_demo(std::string_view name) { return name.find("Wayland") != std::string_view::npos; }

class DemoMacrosTest : public ApiTest {
 protected:
  // Plays a demo in the session it is for: the Wayland Dino demo in a
  // Wayland one.
  Played play_demo(const std::string& name) {
    ScopedEnv session;
    if (is_wayland_demo(name)) session.set("XDG_SESSION_TYPE", "wayland");
    return play(demo(name));
  }

  // A T-rex at 100,300 on a white screen whose ground line stretches out
  // after Space, then stands still.
  void a_game_at_100_300() {
    extra_addon_ += ground_line_after_space(337);
    answer("colorSearch", Json::parse(R"([{"x": 122, "y": 323, "scope": "desktop", "best": true,
                                           "rect": {"left": 100, "top": 300, "width": 40, "height": 43}}])"));
    answer("pixels", Json::parse(R"({"x": 0, "y": 0, "width": 2, "height": 2, "scale": 1,
                                     "colors": ["#ffffff", "#ffffff", "#ffffff", "#ffffff"]})"));
  }

  DemoMacrosTest() {
    // The demos' pauses and waits are not what these tests are about: the
    // macro's clock moves by each pause, at once, and by a millisecond each
    // time it is read, so that a demo that waits for some time of play
    // without pausing gets there after some reads instead of spinning on the
    // real clock. (The stand-in games keep clocks of their own.)
    extra_addon_ = R"(
var demoClock = Date.now();
Date.now = function () { return demoClock++; };
osr.sleep = function (ms) { demoClock += Number(ms) || 0; };
)";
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

// The app window's strip as test_strip_stand_in.js shows it, with these
// settings (members of a JavaScript object).
std::string strip_stand_in(const std::string& settings) {
  return "\nvar STRIP = {" + settings + "};\n" +
         read_file(std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/app/assets/test_strip_stand_in.js");
}

// The window draws what a click changes, and records it, a frame or more
// later: on a loaded machine seconds later. The demo waits for the strip,
// for fresh squares and for each round's clicks to be recorded, and passes
// however late they come within its bounds; beyond them it says what the
// window showed.
TEST_F(DemoMacrosTest, AccuracyTestWaitsForTheWindowToShowWhatItChecks) {
  const std::string base = extra_addon_;
  struct Case {
    const char* settings;
    int rounds;
    long clicks;  // the squares', "Reset" before each later round and at the end, and those that open the strip
    const char* error;
  } cases[] = {
      {"shown: true, offset: [0, 1]", 2, 12, nullptr},
      // Hidden at first: "Settings", then "Show test targets", the strip
      // drawn 3 s later, the clicks recorded 3 s late.
      {"lagMs: 3000, offset: [0, 1]", 2, 14, nullptr},
      {"lagMs: 60000", 1, 2,
       "AccuracyTest: found 0 red test targets instead of 5 \u2014 the window showed 0 red squares; no \"Reset\" "
       "button; after \"Show test targets\" 0 red squares within 15 s, and !TEST_TARGETS is not published. Show "
       "them with Settings > Show test targets"},
      {"shown: true, lagMs: 60000", 1, 6,
       "AccuracyTest: 5 of 5 clicks missed by more than 3 px: round 1, 48 pt: no hit (the app recorded 0 of 5 "
       "clicks within 5 s); round 1, 32 pt: no hit (the app recorded 0 of 5 clicks within 5 s); round 1, 24 pt: no "
       "hit (the app recorded 0 of 5 clicks within 5 s); round 1, 16 pt: no hit (the app recorded 0 of 5 clicks "
       "within 5 s); round 1, 12 pt: no hit (the app recorded 0 of 5 clicks within 5 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    extra_addon_ = base + strip_stand_in(c.settings);
    const Played played = play(demo("AccuracyTest_DesktopApp.d.js"), Json{{"rounds", c.rounds}});
    const auto clicks = std::count_if(played.calls.begin(), played.calls.end(),
                                      [](const BridgeCall& call) { return call.op == "tClick"; });
    EXPECT_EQ(clicks, c.clicks) << trace(played);
    if (c.error != nullptr) {
      EXPECT_EQ(without_macro_place(played.outcome), RunOutcome::failed(c.error)) << trace(played);
      continue;
    }
    EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
    EXPECT_EQ(played.calls.back().op, "macroResult");
    EXPECT_EQ(played.calls.back().params["value"]["worstOffsetPx"], 1);
    EXPECT_TRUE(played.logged.back().starts_with("AccuracyTest passed: 10 clicks")) << trace(played);
  }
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
  a_game_at_100_300();
  // What the score line reads, and the score taken from it: the current
  // score blinks at every hundred, leaving the high score alone on the line.
  const std::pair<const char*, Json> reads[] = {
      {"HI 00412 00042", 42}, {"00031", 31}, {"HI 01696", nullptr}, {"HI 00255 002755", nullptr}};
  for (const auto& [line, score] : reads) {
    SCOPED_TRACE(line);
    answer("ocrRead", line);
    const Played played = play(demo("Play Chrome Dino Game.d.js"), Json{{"seconds", 0.2}});
    EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << trace(played);
    ASSERT_GE(played.calls.size(), 3u) << trace(played);
    // First a read that fails at once without the OCR models, then the page.
    EXPECT_EQ(played.calls[0].op, "ocrRead");
    EXPECT_EQ(played.calls[1].op, "windowRect");
    EXPECT_EQ(played.calls[2].op, "open");
    EXPECT_EQ(played.calls[2].params, Json::parse(R"({"url": "chrome://dino"})"));
    const auto result = std::find_if(played.calls.begin(), played.calls.end(),
                                     [](const BridgeCall& c) { return c.op == "macroResult"; });
    ASSERT_NE(result, played.calls.end()) << trace(played);
    EXPECT_EQ(result->params["value"]["score"], score);
    EXPECT_EQ(result->params["value"]["games"], 1);
  }
}

// The number in a log line after `prefix`, or -1 when no line has it.
double number_after(const Played& played, const std::string& prefix) {
  for (const std::string& line : played.logged) {
    if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size()));
  }
  return -1;
}

// The first log line that begins with `prefix`, or "" when none does.
std::string line_starting(const Played& played, const std::string& prefix) {
  for (const std::string& line : played.logged) {
    if (line.starts_with(prefix)) return line;
  }
  return "";
}

// Wherever and however large the browser draws the game, the demo finds the
// T-rex, follows the game where the browser moves it after Space (at the
// scale the T-rex's size gives, the ground line looked for near its feet),
// jumps what comes, and tells the end the game shows: over ("GAME OVER" in
// spaced capitals that OCR does not read, a cloud across them, the restart
// button under them) with the score reached, or paused within a few seconds.
// The set-ups are Chromium's as measured on screen: a 700 px wide window on
// a 1280 x 1024 screen (1.49 screen pixels a game pixel, more than the
// window's width suggests, and a game 453 pixels wide), maximised at device
// scales 1.25 and 2 on 1920 x 1080 (the ground line 7 game pixels above the
// T-rex's feet), a page zoomed to 67 % in a 1280 x 800 window (0.65 before
// Space), and the browser's default.
TEST_F(DemoMacrosTest, DinoFollowsTheGameWhereverTheBrowserDrawsItAndTellsItsEnd) {
  run_limit_ = std::chrono::minutes(5);
  const std::string base = extra_addon_;
  const Json narrow = Json::parse(R"({"x": 0, "y": 0, "width": 700, "height": 1000, "source": "host"})");
  const Json maximised = Json::parse(R"({"x": 0, "y": 0, "width": 1920, "height": 1080, "source": "host"})");
  const Json window = Json::parse(R"({"x": 0, "y": 0, "width": 1280, "height": 800, "source": "host"})");
  const std::string x11 = "Play Chrome Dino Game.d.js";
  const std::string wayland = "Play Chrome Dino Game (Wayland).d.js";
  const std::string in_narrow_window = "scale: 1, left: 78, top: 197, width: 463, "
                                       "moveTo: {scale: 1.49, left: 22, top: 287, width: 453}";
  // At a device scale of 2 the tab's icon, left of the game, is a dark blob
  // that might pass for a small T-rex.
  const std::string at_scale_2 = "scale: 2, left: 308, top: 358, lineAbove: 7, icon: {left: 98, top: 26, size: 28}, "
                                 "moveTo: {scale: 3.49, left: 0, top: 435, width: 550}";
  struct Case {
    const std::string& demo;
    const Json& window;
    std::string settings;
    double found_scale;  // where the game page shows it first
    double moved_scale;  // 0 when the game stays where it was found
    bool paused;
  } cases[] = {
      {x11, narrow, "seed: 1, crashAt: 150, " + in_narrow_window, 1, 1.49, false},
      {x11, maximised,
       "seed: 2, crashAt: 150, scale: 1.25, left: 523, top: 235, lineAbove: 7, moveTo: {scale: 3.2, left: 0, top: 361}",
       1.25, 3.2, false},
      {x11, maximised, "seed: 3, crashAt: 150, " + at_scale_2, 2, 3.49, false},
      {x11, window,
       "seed: 4, crashAt: 150, scale: 0.65, left: 418, top: 185, moveTo: {scale: 2.12, left: 22, top: 251, width: 592}",
       0.65, 2.12, false},
      {x11, window, "seed: 5, crashAt: 140, scale: 1.57, cloud: true", 1.57, 0, false},
      {x11, narrow, "seed: 6, pauseAt: 230, " + in_narrow_window, 1, 1.49, true},
      {wayland, maximised, "seed: 7, crashAt: 150, " + at_scale_2, 2, 3.49, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demo + " " + c.settings);
    answer("windowRect", c.window);
    extra_addon_ = base + dino_stand_in(c.settings);
    const Played played = play_demo(c.demo);
    const std::string prefix = is_wayland_demo(c.demo) ? "Dino (Wayland): " : "Dino: ";
    const std::string message = without_macro_place(played.outcome.message);
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
    // "T-rex at x,y (s px per game pixel)" and "the game moved: T-rex at x,y
    // (s px per game pixel)", within the rounding of the T-rex's size to
    // whole screen pixels.
    const auto scale_in = [&](const std::string& line, double expected) {
      const size_t scale = line.find(" (");
      EXPECT_NE(scale, std::string::npos) << last_lines(played, 12);
      if (scale != std::string::npos) {
        EXPECT_NEAR(std::stod(line.substr(scale + 2)), expected, 0.03) << line;
      }
    };
    scale_in(line_starting(played, "T-rex at "), c.found_scale);
    const std::string moved = line_starting(played, "the game moved: T-rex at ");
    if (c.moved_scale != 0) {
      scale_in(moved, c.moved_scale);
    } else {
      EXPECT_EQ(moved, "") << last_lines(played, 12);
    }
    const int score = static_cast<int>(
        number_after(played, c.paused ? "stand-in: the game paused at score " : "stand-in: crashed at score "));
    EXPECT_GT(score, 0) << last_lines(played, 12);
    const std::string ending = c.paused ? "the game paused at score " + std::to_string(score) + " after "
                                        : "score " + std::to_string(score) + " is below 2000 after ";
    EXPECT_TRUE(message.starts_with(prefix + ending)) << message << last_lines(played, 12);
    // Played, not run into the first cactus.
    const std::string game = line_starting(played, "game 1: score " + std::to_string(score) + ", ");
    EXPECT_TRUE(game.ends_with(c.paused ? " jumps (paused)" : " jumps (crashed)")) << last_lines(played, 12);
    EXPECT_GE(number_after(played, "game 1: score " + std::to_string(score) + ", "), 3) << last_lines(played, 12);
    if (c.paused) {
      EXPECT_LE(number_after(played, "stand-in: the result came "), 5.0) << last_lines(played, 12);
    }
  }
}

// The whole game, from 6 to 13 pixels a frame, night at 700 and 1,400 and
// birds from 450 on, in the default window and maximised (slower reads, later
// frames, keys that take longer, more so while the colours fade, and 120
// frames a second as Chromium draws under Xvfb: the top speed comes twice as
// early); at the top speed from the start; and the Wayland demo, which plays
// the same way.
TEST_F(DemoMacrosTest, DinoPlaysAStandInGameToItsTarget) {
  // A whole game is some seconds of work for the engine, many more on a
  // loaded machine; the game's own clock is the macro's.
  run_limit_ = std::chrono::minutes(10);
  const std::string base = extra_addon_;
  const Json window = Json::parse(R"({"x": 0, "y": 0, "width": 1280, "height": 800, "source": "host"})");
  const Json maximised = Json::parse(R"({"x": 0, "y": 0, "width": 1920, "height": 1080, "source": "host"})");
  struct Case {
    const char* demo;
    const char* settings;
    const Json& window;
  } cases[] = {
      {"Play Chrome Dino Game.d.js", "seed: 1, scale: 1.57", window},
      {"Play Chrome Dino Game.d.js",
       "seed: 2, scale: 3.2, left: 0, fps: 120, readMs: 8, displayLagMs: 35, inputLagMs: 15, jitterMs: 17, "
       "fadeLagMs: 30",
       maximised},
      {"Play Chrome Dino Game.d.js", "seed: 3, scale: 1.57, speed: 13, acceleration: 0, jitterMs: 17", window},
      // Now and then the game lets pass a jump's key that comes soon after
      // a landing.
      {"Play Chrome Dino Game.d.js", "seed: 5, scale: 1.57, lostJumpMs: 350, lostJumpEvery: 3", window},
      // OCR misreads the score line four times in five: a read that failed
      // is tried again soon, not a quarter of a minute later.
      {"Play Chrome Dino Game.d.js", "seed: 6, scale: 1.57, misreadEvery: 5", window},
      {"Play Chrome Dino Game (Wayland).d.js", "seed: 4, scale: 3.2, left: 0, fps: 120, readMs: 8, jitterMs: 17",
       maximised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.demo) + " " + c.settings);
    answer("windowRect", c.window);
    extra_addon_ = base + dino_stand_in(c.settings);
    const Played played = play_demo(c.demo);
    EXPECT_EQ(played.outcome, RunOutcome::succeeded("")) << last_lines(played, 12);
    const auto result = std::find_if(played.calls.begin(), played.calls.end(),
                                     [](const BridgeCall& c) { return c.op == "macroResult"; });
    ASSERT_NE(result, played.calls.end());
    EXPECT_GE(result->params["value"]["best"].get<int>(), 2000);
    EXPECT_NE(played.logged.back().find(": best score "), std::string::npos) << last_lines(played, 12);
  }
}

// The game's window closes, or the browser loses the focus and the game
// stands still without "GAME OVER": each is said for what it is, soon after,
// with the score reached. A score line that never reads ends the game by
// itself within a minute of play, as unreadable.
TEST_F(DemoMacrosTest, DinoSaysWhyTheGameEnded) {
  run_limit_ = std::chrono::minutes(5);
  const std::string base = extra_addon_;
  const std::string x11 = "Play Chrome Dino Game.d.js";
  const std::string wayland = "Play Chrome Dino Game (Wayland).d.js";
  struct Case {
    const std::string& demo;
    const char* settings;
    const char* says;
  } cases[] = {
      {x11, "seed: 1, scale: 1.57, closeAt: 150",
       "Dino: the browser window went away (closed, minimised or moved) after "},
      {x11, "seed: 1, scale: 1.57, pauseAt: 250", "Dino: the game paused at score "},
      {wayland, "seed: 1, scale: 1.57, pauseAt: 250", "Dino (Wayland): the game paused at score "},
      {x11, "seed: 1, scale: 1.57, blankScore: true", "Dino: score unreadable after "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demo + " " + c.settings);
    extra_addon_ = base + dino_stand_in(c.settings);
    const Played played = play_demo(c.demo);
    const std::string message = without_macro_place(played.outcome.message);
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_TRUE(message.starts_with(c.says)) << message << last_lines(played, 12);
    const auto result = std::find_if(played.calls.begin(), played.calls.end(),
                                     [](const BridgeCall& call) { return call.op == "macroResult"; });
    ASSERT_NE(result, played.calls.end());
    const std::string settings = c.settings;
    if (settings.find("closeAt") != std::string::npos) {
      const double late = number_after(played, "stand-in: the result came ");
      EXPECT_GE(late, 0) << last_lines(played, 12);
      EXPECT_LE(late, 3.0) << last_lines(played, 12);
    } else if (settings.find("pauseAt") != std::string::npos) {
      const double paused = number_after(played, "stand-in: the game paused at score ");
      EXPECT_TRUE(message.starts_with(c.says + std::to_string(static_cast<int>(paused)) + " after "))
          << message << last_lines(played, 12);
      EXPECT_EQ(result->params["value"]["score"], static_cast<int>(paused));
      // "for a few seconds"
      EXPECT_LE(number_after(played, "stand-in: the result came "), 5.0) << last_lines(played, 12);
    } else {
      EXPECT_NE(message.find("could not be read from the screen for 60 s of play"), std::string::npos) << message;
      EXPECT_LE(result->params["value"]["elapsedSeconds"].get<double>(), 80.0) << last_lines(played, 12);
    }
  }
}

// Another browser handed chrome://dino ("Problem loading page" in Firefox)
// shows dark blobs too, but none of the T-rex's size: no key goes to the
// game, and the text says so.
TEST_F(DemoMacrosTest, DinoTakesOnlyATRexOfTheSizeTheGameDraws) {
  const char* blobs[] = {
      // 600 px tall in a window 1280 wide: 12.77 screen pixels a game pixel.
      R"([{"x": 620, "y": 400, "scope": "desktop", "best": true,
           "rect": {"left": 340, "top": 100, "width": 560, "height": 600}}])",
      // A heading's letter, 0.47 screen pixels a game pixel.
      R"([{"x": 310, "y": 211, "scope": "desktop", "best": true,
           "rect": {"left": 300, "top": 200, "width": 20, "height": 22}}])",
  };
  for (const char* blob : blobs) {
    for (const char* name : {"Play Chrome Dino Game.d.js", "Play Chrome Dino Game (Wayland).d.js"}) {
      SCOPED_TRACE(std::string(name) + " " + blob);
      answer("colorSearch", Json::parse(blob));
      const bool wayland = is_wayland_demo(name);
      const Played played = play_demo(name);
      EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
      EXPECT_TRUE(without_macro_place(played.outcome.message)
                      .starts_with(wayland ? "Dino (Wayland): the T-rex is not on the screen"
                                           : "Dino: the T-rex is not on the screen \u2014 no Chrome-family browser "
                                             "opened the game page"))
          << played.outcome.message << trace(played);
      for (const BridgeCall& call : played.calls) {
        EXPECT_NE(call.op, "keyDown") << trace(played);
        EXPECT_NE(call.params.value("text", ""), "${KEY_SPACE}") << trace(played);
      }
    }
  }
}

// A page zoomed out below what the play can follow shows the T-rex smaller
// than the game ever draws it: that is said, with the zoom, instead of "no
// Chrome-family browser opened the game page".
TEST_F(DemoMacrosTest, DinoSaysWhenThePageIsZoomedOutTooFar) {
  const std::string base = extra_addon_;
  struct Case {
    const char* demo;
    const char* settings;
    const char* says;
  } cases[] = {
      {"Play Chrome Dino Game.d.js", "scale: 0.5",
       "Dino: the game is drawn at 0.5 screen pixels a game pixel (the page's zoom is about 50 %), too small to "
       "follow \u2014 zoom the page to at least 67 % (Ctrl+Plus), then play this macro again"},
      {"Play Chrome Dino Game.d.js", "scale: 0.33, left: 300",
       "Dino: the game is drawn at 0.3 screen pixels a game pixel (the page's zoom is about 33 %)"},
      {"Play Chrome Dino Game (Wayland).d.js", "scale: 0.5",
       "Dino (Wayland): the game is drawn at 0.5 screen pixels a game pixel (the page's zoom is about 50 %)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.demo) + " " + c.settings);
    extra_addon_ = base + dino_stand_in(c.settings);
    const Played played = play_demo(c.demo);
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_TRUE(without_macro_place(played.outcome.message).starts_with(c.says))
        << played.outcome.message << last_lines(played, 12);
  }
}

// A score line that cannot be read is not a score of 0.
TEST_F(DemoMacrosTest, DinoReportsAScoreItCannotReadAsUnreadable) {
  run_limit_ = std::chrono::minutes(2);
  const std::string base = extra_addon_;
  for (const char* name : {"Play Chrome Dino Game.d.js", "Play Chrome Dino Game (Wayland).d.js"}) {
    SCOPED_TRACE(name);
    const bool wayland = is_wayland_demo(name);
    // A GAME OVER line showing 00061, misread.
    extra_addon_ = base + dino_stand_in("seed: 1, scale: 1.57, crashAt: 61, scoreLine: 'HI 00061 060061'");
    const Played played = play_demo(name);
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_TRUE(without_macro_place(played.outcome.message)
                    .starts_with(wayland ? "Dino (Wayland): score unreadable after " : "Dino: score unreadable after "))
        << played.outcome.message << last_lines(played, 12);
    EXPECT_TRUE(line_starting(played, "game 1: score unreadable, ").ends_with(" jumps (crashed)"))
        << last_lines(played, 12);
    const auto result = std::find_if(played.calls.begin(), played.calls.end(),
                                     [](const BridgeCall& c) { return c.op == "macroResult"; });
    ASSERT_NE(result, played.calls.end());
    EXPECT_EQ(result->params["value"]["best"], nullptr);
  }
}

// Without the OCR models no score can be read: the demos stop before they
// open anything, with the text that says what to install and where.
TEST_F(DemoMacrosTest, DinoStopsAtOnceWithoutTheOcrModels) {
  const std::string missing =
      "ocr_models_missing: expected /home/u/.local/share/ostrel/ocr-models/text-detection.traineddata and "
      "text-recognition.traineddata \u2014 install the Debian packages tesseract-ocr-osd and tesseract-ocr-eng";
  refuse("ocrRead", missing);
  for (const char* name : {"Play Chrome Dino Game.d.js", "Play Chrome Dino Game (Wayland).d.js"}) {
    SCOPED_TRACE(name);
    const Played played = play_demo(name);
    EXPECT_EQ(without_macro_place(played.outcome), RunOutcome::failed(missing)) << trace(played);
    EXPECT_EQ(operations(played), std::set<std::string>{"ocrRead"}) << trace(played);
  }
}

// A page that shows a game played before (the address went elsewhere or was
// cut short) is said so, not played.
TEST_F(DemoMacrosTest, DinoSaysWhenTheGamePageDidNotOpen) {
  const std::string base = extra_addon_;
  for (const char* name : {"Play Chrome Dino Game.d.js", "Play Chrome Dino Game (Wayland).d.js"}) {
    SCOPED_TRACE(name);
    const bool wayland = is_wayland_demo(name);
    extra_addon_ = base + dino_stand_in("played: true");
    const Played played = play_demo(name);
    EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
    EXPECT_TRUE(without_macro_place(played.outcome.message)
                    .starts_with(std::string(wayland ? "Dino (Wayland)" : "Dino") + ": the game page did not open"))
        << played.outcome.message << last_lines(played, 12);
  }
}

// Each demo is a macro of its own that users open and edit, so the two cannot
// share code: their play is kept the same, word for word.
TEST_F(DemoMacrosTest, DinoDemosPlayTheSameWay) {
  auto play_part = [](const std::string& text) {
    const size_t from = text.find("var ARGS = osr.args");
    const size_t to = text.find("// ---- main ----");
    return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
  };
  const std::string x11 = play_part(demo("Play Chrome Dino Game.d.js"));
  EXPECT_FALSE(x11.empty());
  EXPECT_EQ(x11, play_part(demo("Play Chrome Dino Game (Wayland).d.js")));
}

// How a game that is over ends is DinoFollowsTheGameWhereverTheBrowserDrawsItAndTellsItsEnd's.
TEST_F(DemoMacrosTest, DinoOnWaylandTypesTheAddressAndLooksOnTheWholeScreen) {
  a_game_at_100_300();
  answer("ocrRead", "HI 00412 00042");
  ScopedEnv wayland;
  wayland.set("XDG_SESSION_TYPE", "wayland");
  const Played played = play(demo("Play Chrome Dino Game (Wayland).d.js"));
  // A ground line that stands still, and nothing on the screen that says the
  // game is over: it paused.
  EXPECT_EQ(played.outcome.kind, RunOutcome::Kind::Failed);
  EXPECT_TRUE(without_macro_place(played.outcome.message).starts_with("Dino (Wayland): the game paused at score 42 after "))
      << played.outcome.message << trace(played);
  ASSERT_GE(played.calls.size(), 6u);
  EXPECT_EQ(played.calls[0].op, "ocrRead");
  EXPECT_EQ(played.calls[1].params, Json::parse(R"({"text": "${KEY_CTRL+l}"})"));
  EXPECT_EQ(played.calls[2].params, Json::parse(R"({"text": "chrome://dino"})"));
  EXPECT_EQ(played.calls[3].params, Json::parse(R"({"text": "${KEY_ENTER}"})"));
  // The T-rex is searched on the whole screen.
  EXPECT_EQ(played.calls[4].op, "colorSearch");
  EXPECT_FALSE(played.calls[4].params.contains("area"));
  // Then Space starts the game.
  const auto space = std::find_if(played.calls.begin() + 5, played.calls.end(),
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

  // Scores the desktop could not read are no numbers.
  answer("appRun", Json::parse(R"({"score": null, "best": null, "games": 1, "passed": false})"));
  played = play(demo("Play Dino from Browser.js"));
  ASSERT_FALSE(played.logged.empty()) << trace(played);
  EXPECT_NE(played.logged.back().find(": score unreadable, best unreadable in 1 game(s)"), std::string::npos)
      << trace(played);
}

}  // namespace
}  // namespace ostrel::test
