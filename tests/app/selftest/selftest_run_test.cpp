// run_selftest against a simulated desktop: a strip "window" that paints a
// frame whenever time passes and receives the keys the test lets through,
// on a manual clock, so that whole runs take milliseconds.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stop_token>

#include "common/file_io.h"
#include "selftest/beacon_search.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "support/manual_clock.h"
#include "support/temp_home.h"
#include "window/beacon_strip.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;
using test::TempHome;

constexpr int64_t kOriginX = 100;  // the strip's left edge on the screen
// Top row of the bar. The anchor is drawn 32 px lower, at the strip's left edge.
constexpr int64_t kBarTop = 200;

// Stands in for the screen, pointer and keyboard used by run_selftest. The manual clock paints a
// strip frame into the shared state whenever time advances. Colour searches report the bar and
// anchor from the latest frame, and typed keys are noted as received unless lost, so a whole run
// plays out on simulated time.
class SimulatedDesktop {
 public:
  explicit SimulatedDesktop(SharedState& state) : state_(state) {}

  // The display list is always empty. The stop token comes from exit, so requesting a stop there
  // is how the simulated program ends.
  SelfTestDesktop desktop() {
    return SelfTestDesktop{[this](const ColourRegionCount& count) { return color_regions(count); },
                           [this](uint64_t button, double x, double y) { return click(button, x, y); },
                           [this](std::string_view text) { return type_text(text); },
                           [] { return std::vector<DisplayRect>{}; }, &clock_, exit.get_token()};
  }
  WaitClock::time_point now() { return clock_.now(); }

  // The program's end, asked for by `end_when` before a call to the desktop
  // ("click", "type" or "search").
  std::stop_source exit;
  std::function<bool(std::string_view call)> end_when;
  // Set by the first call that end_when approves; once it is set, no later call is checked.
  std::optional<WaitClock::time_point> ended_at;

  // Desktop answers; each colour search costs 5 ms.
  std::function<Result<std::vector<RegionRect>>()> fail_searches;
  std::optional<std::string> mouse_error;
  std::optional<std::string> key_error;
  std::set<int> lost_keys;  // 1-based numbers of the keys the window never gets
  // Runs once, during the first search made while no run is marked running, and is then cleared.
  std::function<void()> during_colour_choice;
  // A busy window draws its first frame of the strip only this long after
  // the run began.
  std::chrono::milliseconds first_frame_after{0};

  std::vector<Json> clicks;
  int keys_sent = 0;
  int searches = 0;

 private:
  // The stop is requested before the call does its work, so that call still goes through and the
  // run must notice the stop at its next step.
  void before(std::string_view call) {
    if (!ended_at && end_when && end_when(call)) {
      ended_at = clock_.now();
      exit.request_stop();
    }
  }

  Status click(uint64_t button, double x, double y) {
    before("click");
    // Kept as send_mouse_event's parameters: a click (type 3).
    clicks.push_back(Json{{"type", 3}, {"button", button}, {"x", x}, {"y", y}});
    if (mouse_error) return Error::general(*mouse_error);
    return {};
  }

  Status type_text(std::string_view text) {
    before("type");
    EXPECT_EQ(text, "${KEY_UP}");
    ++keys_sent;
    if (key_error) return Error::general(*key_error);
    // The counter is bumped first, so lost_keys numbers start at 1. A send error returns before
    // the key is noted.
    if (!lost_keys.count(keys_sent)) note_arrow_up(*state_.self_test.lock(), 1, clock_.now());
    return {};
  }

  Result<std::vector<RegionRect>> color_regions(const ColourRegionCount& count) {
    before("search");
    ++searches;
    // Advancing the manual clock calls paint_frame, so each search lets the window draw a frame.
    clock_.sleep_for(5ms);
    if (fail_searches) return fail_searches();
    return regions(count);
  }

  // What the screen shows: nothing before the strip is painted, then its
  // latest frame.
  std::vector<RegionRect> regions(const ColourRegionCount& count) {
    // Until the run is marked running, as while it chooses its colour, the screen is empty, so the
    // first candidate counts as absent. The lock taken for this check ends with the condition, so
    // the nested call can lock the state itself.
    if (!state_.self_test.lock()->running) {
      if (auto again = std::exchange(during_colour_choice, nullptr)) again();
      return {};
    }
    auto self_test = state_.self_test.lock();
    // Before any paint, the bar sits at the strip origin.
    const uint32_t pos = self_test->paints.empty() ? 0 : self_test->paints.back().pos;
    const std::string& colour = count.colour;
    std::vector<RegionRect> shown;
    auto show = [&](int64_t x, int64_t y, int64_t w, int64_t h) {
      // Drops regions smaller than the request's min_width or min_height.
      if (w >= count.min_width && h >= count.min_height) shown.push_back(RegionRect{x, y, w, h});
    };
    // The two patch colours answer for one 40x24 patch at kFlipLeft: #2ED2FF while flip is set,
    // #FF961E while it is not. Any other colour gets the bar, plus the 8x8 anchor only in
    // whole-screen searches.
    if (colour == "#2ED2FF" || colour == "#FF961E") {
      if (self_test->flip == (colour == "#2ED2FF")) show(kOriginX + static_cast<int64_t>(BeaconStripLayout::kFlipLeft), kBarTop, 40, 24);
    } else {
      show(kOriginX + pos, kBarTop, 8, 24);
      if (!count.area) show(kOriginX, kBarTop + 32, 8, 8);
    }
    return shown;
  }

  // The window paints a frame whenever time passes, once it draws at all.
  void paint_frame() {
    auto self_test = state_.self_test.lock();
    if (!self_test->running) return;
    // The wait before the first frame counts from the first tick at which a run is seen running.
    // running_since_ is never reset for the life of this object.
    if (!running_since_) running_since_ = clock_.now();
    if (clock_.now() - *running_since_ < first_frame_after) return;
    // Frames are recorded at scale 1.0, which the located-beacon line reports as 1.00 px/pt.
    record_beacon_frame(*self_test, beacon_position(*self_test), 1.0f, clock_.now());
  }

  SharedState& state_;
  std::optional<WaitClock::time_point> running_since_;
  ManualClock clock_{[this](std::chrono::milliseconds) { paint_frame(); }};
};

// Each test gets its own data folder and shared state. screen_ is declared after state_ because it
// keeps a reference to it.
class SelfTestRun : public ::testing::Test {
 protected:
  std::vector<LogEntry> log() {
    auto entries = state_.log_entries.copy();
    return {entries.begin(), entries.end()};
  }
  std::filesystem::path stored() { return home_.data_folder() / "selftest.json"; }

  // The state a failed run leaves, whatever failed.
  void expect_failed_run(const Result<Json>& result, const std::string& error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), error);
    const SelfTestState self_test = state_.self_test.copy();
    EXPECT_FALSE(self_test.running);
    EXPECT_TRUE(self_test.phase.empty());
    EXPECT_FALSE(self_test.last_result);
    EXPECT_FALSE(std::filesystem::exists(stored()));
    EXPECT_FALSE(get_variable(state_, "!CAPTURE_FPS"));
    const LogEntry last = log().back();
    EXPECT_EQ(last.kind, "error");
    EXPECT_EQ(last.text, "self-test failed: " + error);
    EXPECT_EQ(last.color, "");
  }

  TempHome home_;
  SharedState state_{default_settings()};
  SimulatedDesktop screen_{state_};
};

TEST_F(SelfTestRun, MeasuresTheSimulatedStripStoresAndPublishes) {
  // Keys 2 and 5 are lost, which produces the two never-reached lines and "dropped 2/6" below.
  screen_.lost_keys = {2, 5};
  const Result<Json> result = run_selftest(state_, screen_.desktop());
  ASSERT_TRUE(result) << result.error().text();

  struct Line {
    const char* kind;
    const char* colour;
    std::string starts;
  };
  // The full run logs, in order: the colour choice, the status line, the location, the capture
  // phase with two echoed lines, the input phase with one line per lost key, then the verdict and
  // the age summary. Lost keys turn the input lines orange.
  const std::vector<Line> expected = {
      {"info", "", "self-test: beacon colour #00F078 (not present on screen before painting it)"},
      {"status", "blue", "SELF-TEST: measuring this machine's capture + input path"},
      {"info", "", "self-test: beacon found at "},
      {"info", "", "self-test: capture refresh + lag (3 s)"},
      {"echo", "blue", "self-test: capture "},
      {"echo", "blue", "self-test: capture LAG (paint -> seen) median "},
      {"info", "", "self-test: input lag (injecting ArrowUp into this window)"},
      {"echo", "orange", "self-test: injected ArrowUp never reached the app window (focus? input grant?)"},
      {"echo", "orange", "self-test: injected ArrowUp never reached the app window (focus? input grant?)"},
      {"echo", "orange", "self-test: input lag (host key -> app receives) median "},
      {"echo", "orange", "self-test VERDICT: input path drops key presses"},
      {"echo", "", "self-test: what a polling macro reads is typically "},
  };
  const std::vector<LogEntry> lines = log();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, expected[i].kind) << lines[i].text;
    EXPECT_EQ(lines[i].color, expected[i].colour) << lines[i].text;
    EXPECT_TRUE(lines[i].text.starts_with(expected[i].starts)) << lines[i].text;
  }
  // x=100 is kOriginX, where the simulated strip starts.
  EXPECT_TRUE(lines[2].text.ends_with("(8x24px), strip origin x=100, 1.00 px/pt")) << lines[2].text;
  EXPECT_TRUE(lines[9].text.ends_with("; dropped 2/6")) << lines[9].text;

  // The focus click: 30 px into the strip at the bar's middle height.
  ASSERT_EQ(screen_.clicks.size(), 1u);
  EXPECT_EQ(to_compact_json(screen_.clicks[0]), R"({"button":0,"type":3,"x":130.0,"y":212.0})");
  // Six keys are sent whether or not they arrive, so the dropped count is out of six.
  EXPECT_EQ(screen_.keys_sent, 6);

  const Json& r = *result;
  EXPECT_EQ(r["dropped_keys"], Json(2u));
  EXPECT_TRUE(r["stalls_gt50"].is_number_unsigned());
  EXPECT_EQ(r["os"], "linux");
  // Only dropped_keys and stalls_gt50 are integers, and os, at and verdict are the non-numeric
  // keys. Every other value must be a float, even when it is whole.
  EXPECT_EQ(r.size(), 16u);
  for (const auto& [key, value] : r.items()) {
    if (key != "dropped_keys" && key != "stalls_gt50" && key != "os" && key != "at" && key != "verdict") {
      EXPECT_TRUE(value.is_number_float()) << key;
    }
  }

  auto text = read_file_string(stored());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, to_pretty_json(r));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_.data_folder())) {
    names.insert(entry.path().filename());
  }
  // The data folder must hold only files and the result, so nothing the write used along the way
  // may remain.
  EXPECT_EQ(names, (std::set<std::string>{"files", "selftest.json"})) << "no temporary file left";

  const SelfTestState self_test = state_.self_test.copy();
  EXPECT_FALSE(self_test.running);
  EXPECT_TRUE(self_test.phase.empty());
  EXPECT_EQ(self_test.last_result, r);
  // Each published variable must equal its result key. !CAPTURE_GAP_MS takes the gap p90, and
  // !LOOP_LAG_MS takes the round-trip median.
  const std::pair<const char*, const char*> published[] = {
      {"!CAPTURE_FPS", "capture_fps"},       {"!CAPTURE_LAG_MS", "capture_lag_ms"},
      {"!CAPTURE_AGE_MS", "capture_age_ms"}, {"!CAPTURE_GAP_MS", "gap_p90_ms"},
      {"!CAPTURE_STALLS", "stalls_gt50"},    {"!INPUT_LAG_MS", "input_lag_ms"},
      {"!LOOP_LAG_MS", "round_trip_ms"},     {"!SCAN_MS", "scan_ms"},
  };
  for (const auto& [name, key] : published) EXPECT_EQ(get_variable(state_, name), r[key]) << name;
}

TEST_F(SelfTestRun, ErrorsEndTheRunWithoutResult) {
  struct Case {
    const char* what;
    std::function<void(SimulatedDesktop&)> arrange;
    std::string error;
  } cases[] = {
      {"every colour search fails",
       [](SimulatedDesktop& s) { s.fail_searches = [] { return Error::capture_failed("no monitors"); }; },
       "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip visible"},
      {"every colour search finds nothing",
       [](SimulatedDesktop& s) { s.fail_searches = [] { return std::vector<RegionRect>{}; }; },
       "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip visible"},
      {"the focus click fails", [](SimulatedDesktop& s) { s.mouse_error = "input_failed: no pointer"; },
       "self-test could not focus its key-echo strip: input_failed: no pointer"},
      {"the key cannot be sent", [](SimulatedDesktop& s) { s.key_error = "input_failed: XTEST missing"; },
       "key injection failed: input_failed: XTEST missing"},
  };
  // State and log are shared across cases, so the log is cleared and each case gets a fresh
  // desktop. The colour line comes first even when the run fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state_.log_entries.lock()->clear();
    SimulatedDesktop screen(state_);
    c.arrange(screen);
    expect_failed_run(run_selftest(state_, screen.desktop()), c.error);
    EXPECT_EQ(log().front().text, "self-test: beacon colour #00F078 (not present on screen before painting it)");
    if (screen.fail_searches) {
      // A failing search counts as an absent colour, so the choice asks once and stops. Locating
      // then makes 20 tries of two samples before giving up.
      EXPECT_EQ(screen.searches, 1 + 20 * 2) << "one colour count, 20 tries of two samples";
    }
  }
}

// The program's end stops a run in any phase at its next step: the program
// need not wait out the 12 s, and a cut-short measurement is not stored.
TEST_F(SelfTestRun, TheProgramsEndStopsTheRunAtItsNextStep) {
  // Each case ends the program inside one phase. Search 3 falls after the single colour search,
  // search 60 falls in the capture phase, and the second key falls in the input phase.
  struct Case {
    const char* phase;
    std::function<bool(SimulatedDesktop&, std::string_view)> end_when;
  } cases[] = {
      {"locating", [](SimulatedDesktop& s, std::string_view) { return s.searches == 3; }},
      {"capture", [](SimulatedDesktop& s, std::string_view) { return s.searches == 60; }},
      {"input", [](SimulatedDesktop& s, std::string_view call) { return call == "type" && s.keys_sent == 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    state_.log_entries.lock()->clear();
    SimulatedDesktop screen(state_);
    screen.end_when = [&](std::string_view call) { return c.end_when(screen, call); };
    const auto ended = run_selftest(state_, screen.desktop());
    expect_failed_run(ended, "stopped: the app is closing");
    EXPECT_TRUE(ended.error().is(ErrorKind::closing));
    ASSERT_TRUE(screen.ended_at);
    // Each search costs 5 ms, so under 50 ms of simulated time allows at most nine more searches
    // after the stop.
    EXPECT_LT(screen.now() - *screen.ended_at, 50ms) << "the run went on after the end";
  }
}

TEST_F(SelfTestRun, SecondRunIsRefusedWhileOneChoosesItsColourOrMeasures) {
  std::optional<Result<Json>> during_choice;
  // The nested run starts inside the first run's colour search, before the screen sees that run as
  // running, and must still be refused.
  screen_.during_colour_choice = [&] { during_choice = run_selftest(state_, screen_.desktop()); };
  ASSERT_TRUE(run_selftest(state_, screen_.desktop()));
  ASSERT_TRUE(during_choice);
  ASSERT_FALSE(*during_choice);
  EXPECT_EQ(during_choice->error().text(), "self-test already running");

  // While measuring: nothing changes and nothing is logged.
  {
    // Fakes a run in the capture phase, so the refused call can be seen to touch nothing: phase,
    // paints, stored result, log and search count must all stay as they were.
    auto self_test = state_.self_test.lock();
    self_test->running = true;
    self_test->phase = "capture refresh + lag (3 s)";
    self_test->paints = {BeaconPaint{8, {}}};
  }
  const Json last = *state_.self_test.copy().last_result;
  const size_t lines = log().size();
  const int searches = screen_.searches;
  const Result<Json> refused = run_selftest(state_, screen_.desktop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "self-test already running");
  const SelfTestState self_test = state_.self_test.copy();
  EXPECT_EQ(self_test.phase, "capture refresh + lag (3 s)");
  EXPECT_EQ(self_test.paints.size(), 1u);
  EXPECT_EQ(self_test.last_result, last);
  EXPECT_EQ(log().size(), lines);
  EXPECT_EQ(screen_.searches, searches);
}

TEST_F(SelfTestRun, AnUnwritableResultFileStillLeavesTheResultInMemory) {
  // A non-empty directory at the result's path makes writing the file fail.
  std::filesystem::create_directories(stored() / "in-the-way");
  const Result<Json> result = run_selftest(state_, screen_.desktop());
  // The failed write does not fail the run: the result is still kept in memory and published.
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(std::filesystem::is_directory(stored()));
  EXPECT_EQ(state_.self_test.copy().last_result, *result);
  EXPECT_EQ(get_variable(state_, "!SCAN_MS"), (*result)["scan_ms"]);
}

// A busy desktop draws the strip late: the run waits for its drawn frames
// (and their scale) before it searches, and finds it however late it comes.
TEST_F(SelfTestRun, WaitsForTheWindowToDrawTheStripBeforeSearching) {
  // No frame is drawn for the first 8 s of simulated time.
  screen_.first_frame_after = 8s;
  const Result<Json> result = run_selftest(state_, screen_.desktop());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(log()[2].text.ends_with("(8x24px), strip origin x=100, 1.00 px/pt")) << log()[2].text;
}

// A window that never draws the strip is still searched for, and the run
// ends as when the strip is hidden.
TEST_F(SelfTestRun, AWindowThatNeverDrawsTheStripEndsTheRun) {
  // With an hour's delay the strip never appears within the run's bounded wait. The search count
  // then matches the failing-search case: one colour search plus 20 tries of two samples.
  screen_.first_frame_after = std::chrono::hours(1);
  const auto started = screen_.now();
  expect_failed_run(run_selftest(state_, screen_.desktop()),
                    "the self-test bar and its fixed anchor are not uniquely visible — keep the full app strip visible");
  EXPECT_LT(screen_.now() - started, 30s) << "the wait for the window is bounded";
  EXPECT_EQ(screen_.searches, 1 + 20 * 2);
}

TEST(SelfTestVariables, StoredResultsPublishWhatTheyHold) {
  SharedState state(default_settings());
  set_variable(state, "!SCAN_MS", Json(3.5));
  // A result that is not an object publishes nothing and leaves earlier variables alone.
  publish_selftest_vars(state, Json::array({1, 2}));
  EXPECT_EQ(get_variable(state, "!SCAN_MS"), Json(3.5));
  EXPECT_FALSE(get_variable(state, "!CAPTURE_FPS"));

  // Only known keys map to variables, such as stalls_gt50 to !CAPTURE_STALLS. An unknown key
  // publishes nothing.
  publish_selftest_vars(state, Json{{"capture_fps", 58.0}, {"stalls_gt50", 2u}, {"other", 1}});
  EXPECT_EQ(get_variable(state, "!CAPTURE_FPS"), Json(58.0));
  EXPECT_EQ(get_variable(state, "!CAPTURE_STALLS"), Json(2u));
  EXPECT_EQ(get_variable(state, "!SCAN_MS"), Json(3.5)) << "a missing key leaves its variable";
  EXPECT_FALSE(get_variable(state, "!OTHER"));
}

}  // namespace
}  // namespace ostrel
