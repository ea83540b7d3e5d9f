// The self-test's beacon strip and the test-target strip in the real window
// on a private X server: measured through the real X11 capture and XTEST
// input, clicked and typed into with xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>

#include "app/window/app_harness.h"
#include "app/window/managed_desktop.h"
#include "app/window/window_rig.h"
#include "common/file_io.h"
#include "config/settings.h"
#include "main/application.h"
#include "runtime/bridge_dispatch.h"
#include "selftest/beacon_search.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/timing.h"
#include "support/window_manager.h"
#include "support/xvfb.h"
#include "window/app_window.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

using test::AppProcess;
using test::ManagedDesktop;
using test::start_managed_desktop;
using test::store_selftest_result;
using test::Rgb8;
using test::ScopedEnv;
using test::Shot;
using test::TempHome;
using test::XClient;
using namespace std::chrono_literals;

// The bounding box of the pixels of exactly `colour` inside [x0, x1) x [y0, y1).
std::optional<test::WindowGeometry> box_of(const Shot& shot, Rgb8 colour, int x0 = 0, int y0 = 0, int x1 = 1 << 20,
                                           int y1 = 1 << 20) {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  for (int y = std::max(y0, 0); y < std::min(y1, shot.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, shot.width); ++x) {
      if (!test::near(shot.at(x, y), colour, 0)) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  return test::WindowGeometry{left, top, right - left + 1, bottom - top + 1};
}

// ---- The self-test ----

// Every "self-test" line of log.txt, as "[kind] [] text".
std::vector<std::string> self_test_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  for (const auto& line : test::read_lines(log)) {
    std::string rest = test::without_time(line);
    if (rest.find("] self-test") != std::string::npos || rest.find("] SELF-TEST") != std::string::npos) {
      lines.push_back(rest);
    }
  }
  return lines;
}

// The strip as a screenshot of the window shows it: white, the anchor in the
// beacon colour at the left end, and the flip patch in one of its colours.
bool shows_strip(const Shot& shot, Rgb8 beacon) {
  if (shot.width < 460) return false;
  const int patch_x = static_cast<int>(BeaconStripLayout::kFlipLeft) + 20;
  const bool flip = test::near(shot.at(patch_x, 28), test::hex_rgb(0x2ED2FF)) ||
                    test::near(shot.at(patch_x, 28), test::hex_rgb(0xFF961E));
  return test::near(shot.at(300, 5), test::hex_rgb(0xFFFFFF)) && test::near(shot.at(4, 52), beacon) && flip;
}

TEST(SelfTestWindow, SelfTestOptionMeasuresTheRealWindowAndStoresItsResult) {
  TempHome home;
  store_selftest_result(home);
  ManagedDesktop desktop = start_managed_desktop();
  ASSERT_TRUE(desktop.wm);
  AppProcess app({"--selftest"}, {{"DISPLAY", desktop.xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  XClient x(desktop.xvfb->display());
  ASSERT_TRUE(x.ok());
  auto window = x.wait_for_window(test::kAppTitle, 30s);
  ASSERT_TRUE(window) << app.stderr_text();
  const auto log = home.data_folder() / "log.txt";

  // While it measures, the strip is on the screen.
  std::optional<Rgb8> beacon;
  ASSERT_TRUE(test::poll_until(
      [&] {
        for (const auto& line : self_test_lines(log)) {
          static const std::regex colour_line(R"(self-test: beacon colour #([0-9A-F]{6}) )");
          std::smatch m;
          if (std::regex_search(line, m, colour_line)) beacon = test::hex_rgb(std::stoul(m[1], nullptr, 16));
        }
        return beacon.has_value();
      },
      30s));
  Shot shot;
  EXPECT_TRUE(test::poll_until([&] { return shows_strip(shot = x.capture(*window, 0, 0, 460, 740), *beacon); }, 20s))
      << "anchor " << test::describe(shot.at(4, 52)) << ", patch " << test::describe(shot.at(352, 28));

  ASSERT_TRUE(test::poll_until(
      [&] {
        for (const auto& line : self_test_lines(log)) {
          if (line.find("self-test: what a polling macro reads") != std::string::npos) return true;
          if (line.find("self-test failed") != std::string::npos) return true;
        }
        return false;
      },
      60s));

  const std::vector<std::string> expected = {
      "[info] [] self-test: beacon colour #",
      "[status] [] SELF-TEST: measuring this machine's capture + input path",
      "[info] [] self-test: beacon found at ",
      "[info] [] self-test: capture refresh + lag (3 s)",
      "[echo] [] self-test: capture ",
      "[echo] [] self-test: capture LAG (paint -> seen) median ",
      "[info] [] self-test: input lag (injecting ArrowUp into this window)",
      "[echo] [] self-test: input lag (host key -> app receives) median ",
      "[echo] [] self-test VERDICT: ",
      "[echo] [] self-test: what a polling macro reads is typically ",
  };
  std::vector<std::string> lines = self_test_lines(log);
  // Slow scans add their advice before the verdict. A key counts as dropped
  // when the window has not seen it within 400 ms of real time, which a busy
  // machine can take: keys must arrive, not all of them in time.
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("[echo] [] self-test: also, every screen read") ||
           l.starts_with("[echo] [] self-test: injected ArrowUp never reached the app window");
  });
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  EXPECT_TRUE(std::regex_search(lines[7], std::regex("; dropped [0-5]/6$"))) << lines[7];
  EXPECT_FALSE(test::log_has_line(log, "[status] [] first start on this machine: running the capture/input self-test "
                                       "in 2 s (Settings > Self-test to repeat)"));

  // The file is written after the last line.
  Result<std::string> text = Error::general("not read");
  ASSERT_TRUE(test::poll_until(
      [&] {
        text = read_file_string(home.data_folder() / "selftest.json");
        return text && text->find("verdict") != std::string::npos;
      },
      10s));
  auto result = parse_json(*text);
  ASSERT_TRUE(result) << *text;
  EXPECT_EQ(*text, to_pretty_json(*result)) << "pretty, keys sorted, no final line end";
  std::vector<std::string> keys;
  for (const auto& [key, value] : result->items()) {
    keys.push_back(key);
    if (key == "dropped_keys" || key == "stalls_gt50") {
      EXPECT_TRUE(value.is_number_unsigned()) << key;
    } else if (key == "at" || key == "os" || key == "verdict") {
      EXPECT_TRUE(value.is_string()) << key;
    } else {
      EXPECT_TRUE(value.is_number_float()) << key;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "capture_age_ms", "capture_fps", "capture_lag_ms",
                                            "capture_lag_p90_ms", "dropped_keys", "gap_max_ms", "gap_median_ms",
                                            "gap_p90_ms", "input_lag_ms", "os", "round_trip_ms", "round_trip_p90_ms",
                                            "scan_ms", "stalls_gt50", "verdict"}));
  EXPECT_LT((*result)["dropped_keys"].get<uint64_t>(), 6u);
  EXPECT_TRUE(std::regex_match((*result)["at"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));

  // Gone once measured.
  EXPECT_TRUE(test::poll_until([&] { return test::near(x.capture(*window, 0, 0, 460, 740).at(300, 5),
                                                       test::hex_rgb(0xE3EEFC)); },
                               10s));
}

// ---- The window in this process ----

// Shows the window of `args` on this thread while `steps` run beside it on
// their own, then closes it.
void with_window(const std::string& display, std::shared_ptr<SharedState> shared, std::vector<std::string> args,
                 const std::function<void(XClient&, xcb_window_t)>& steps) {
  std::thread driver([&] {
    XClient x(display);
    auto window = x.wait_for_window(test::kAppTitle, 30s);
    if (!window) {
      ADD_FAILURE() << "the window did not appear";
      return;
    }
    steps(x, *window);
    auto open = x.windows_titled(test::kAppTitle);
    if (!open.empty()) x.ask_to_close(open.front());
  });
  Status result = run_window(app_window_options(), app_creator(shared, std::move(args)));
  driver.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
}

class StripWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    store_selftest_result(home_);
    ASSERT_TRUE(desktop_.wm);
    env_.set("DISPLAY", desktop_.xvfb->display());
    env_.set("XDG_SESSION_TYPE", "x11");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("OSR_APP_WINDOW");
  }

  void xdotool(const std::string& command) {
    ASSERT_EQ(test::run_with_display(desktop_.xvfb->display(), "xdotool " + command), 0) << command;
  }

  TempHome home_;
  ManagedDesktop desktop_ = start_managed_desktop();
  ScopedEnv env_;
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>(default_settings());
};

TEST_F(StripWindow, SelfTestOperationAnswersTheResultAndPublishesIt) {
  std::optional<Result<Json>> answer;
  std::optional<Result<Json>> second;
  with_window(desktop_.xvfb->display(), shared_, {"ostrel-app"}, [&](XClient& x, xcb_window_t window) {
    const auto shot = [&] { return x.capture(window, 0, 0, test::kWindowWidth, test::kWindowHeight); };
    test::WindowLayout before;
    ASSERT_TRUE(test::poll_until([&] { return (before = test::find_layout(shot())).found(); }, 20s));
    std::thread macro([&] {
      BridgeContext context{shared_};
      answer = dispatch_bridge_op(context, "selfTest", Json::object());
    });
    EXPECT_TRUE(test::poll_until([&] { return shared_->self_test.lock()->running; }, 30s));
    second = run_selftest(*shared_, std::stop_token{});

    // While it measures, the whole strip is in the window and nothing below
    // it has moved.
    std::optional<test::WindowGeometry> patch;
    test::WindowLayout during;
    EXPECT_TRUE(test::poll_until(
        [&] {
          const Shot s = shot();
          patch = box_of(s, test::hex_rgb(0x2ED2FF), 0, 0, s.width, 60);
          if (!patch) patch = box_of(s, test::hex_rgb(0xFF961E), 0, 0, s.width, 60);
          during = test::find_layout(s);
          if (!patch || !shared_->self_test.lock()->running) return false;
          test::keep_picture(s, "self-test-strip.png");
          return true;
        },
        20s));
    ASSERT_TRUE(patch);
    // The strip repaints by itself while the self-test runs: its frames go
    // on with no input to the window.
    const uint64_t painted = shared_->self_test.lock()->frame_counter;
    EXPECT_TRUE(test::poll_until([&] { return shared_->self_test.lock()->frame_counter >= painted + 10; }, 20s))
        << "the strip repainted continuously";
    EXPECT_EQ(patch->width, 40) << "the flip patch, at x " << patch->x;
    EXPECT_EQ(patch->height, 24);
    EXPECT_LE(patch->x + patch->width, test::kWindowWidth);
    EXPECT_EQ(during.tab_bar_bottom, before.tab_bar_bottom);
    EXPECT_EQ(during.card_top, before.card_top);
    EXPECT_EQ(during.run_line_top, before.run_line_top);
    macro.join();
  });

  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().text(), "self-test already running");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer) << answer->error().text();
  const Json& result = answer->value();
  // A key counts as dropped when the window has not seen it within 400 ms
  // of real time, which a busy machine can take: keys must arrive, not all
  // of them in time.
  EXPECT_LT(result["dropped_keys"].get<uint64_t>(), 6u) << "the window received the injected keys";
  EXPECT_GT(result["round_trip_ms"].get<double>(), 0.0) << "the flipped patch was seen";
  EXPECT_EQ(result.size(), 16u);
  const std::pair<const char*, const char*> published[] = {
      {"!CAPTURE_FPS", "capture_fps"},       {"!CAPTURE_LAG_MS", "capture_lag_ms"},
      {"!CAPTURE_AGE_MS", "capture_age_ms"}, {"!CAPTURE_GAP_MS", "gap_p90_ms"},
      {"!CAPTURE_STALLS", "stalls_gt50"},    {"!INPUT_LAG_MS", "input_lag_ms"},
      {"!LOOP_LAG_MS", "round_trip_ms"},     {"!SCAN_MS", "scan_ms"},
  };
  for (const auto& [name, key] : published) EXPECT_EQ(get_variable(*shared_, name), result[key]) << name;
  const SelfTestState self_test = shared_->self_test.copy();
  EXPECT_FALSE(self_test.running);
  EXPECT_EQ(self_test.last_result, result);
}

// Holds the first start's self-test between the end of its measurement and
// the publishing of its values, at the repaint it asks for in between, for as
// long as the window might take to play a waiting "--run" macro to its end.
class RepaintHeldBeforeThePublishing : public GuiContextHandle {
 public:
  RepaintHeldBeforeThePublishing(std::shared_ptr<GuiContextHandle> window, SharedState& shared)
      : window_(std::move(window)), shared_(shared) {}
  void request_repaint() override {
    bool measured = false;
    {
      auto self_test = shared_.self_test.lock();
      measured = !self_test->running && self_test->last_result.has_value();
    }
    if (measured && !held_.exchange(true)) {
      (void)test::poll_until([&] { return shared_.engine_running.load(); }, 5s);
      (void)test::poll_until([&] { return !shared_.engine_running.load(); }, 60s);
    }
    window_->request_repaint();
  }
  void bring_to_front() override { window_->bring_to_front(); }

 private:
  std::shared_ptr<GuiContextHandle> window_;
  SharedState& shared_;
  std::atomic<bool> held_{false};
};

// On a first start, a "--run" macro plays only once the self-test has
// published every value.
TEST(FirstStartWindow, RunOptionPlaysOnceTheSelfTestHasPublishedItsValues) {
  TempHome home;  // no selftest.json: the self-test is due
  ManagedDesktop desktop = start_managed_desktop();
  ASSERT_TRUE(desktop.wm);
  ScopedEnv env;
  env.set("DISPLAY", desktop.xvfb->display());
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  env.unset("OSR_APP_WINDOW");
  test::TempDir dir;
  const std::filesystem::path macro = dir.path() / "values.d.js";
  // Read without a fallback: a value not yet published fails the run.
  std::ofstream(macro) << "var names = ['!CAPTURE_FPS', '!CAPTURE_LAG_MS', '!CAPTURE_AGE_MS', '!CAPTURE_GAP_MS',\n"
                          "  '!CAPTURE_STALLS', '!INPUT_LAG_MS', '!LOOP_LAG_MS', '!SCAN_MS'];\n"
                          "osr.log(names.map(function (n) { return typeof osr.getVar(n); }).join(' '));\n";
  auto shared = std::make_shared<SharedState>(default_settings());
  const auto run_ended = [&] {
    for (const LogEntry& e : shared->log_entries.copy()) {
      if (e.text.starts_with("values.d.js completed") || e.text.starts_with("values.d.js failed")) return true;
    }
    return false;
  };

  AppCreator create = [&](CreationContext& context) {
    auto app = app_creator(shared, {"ostrel-app", "--run", macro.string()})(context);
    shared->gui_context.replace(std::make_shared<RepaintHeldBeforeThePublishing>(context.gui_handle, *shared));
    return app;
  };
  std::thread driver([&] {
    XClient x(desktop.xvfb->display());
    auto window = x.wait_for_window(test::kAppTitle, 30s);
    ASSERT_TRUE(window) << "the window did not appear";
    // The self-test's 20 tries, 3 s of captures and six keys, then the run.
    EXPECT_TRUE(test::poll_until(run_ended, 180s * test::kSanitizerSlowdown));
    x.ask_to_close(*window);
  });
  Status result = run_window(app_window_options(), create);
  driver.join();
  EXPECT_TRUE(result) << (result ? "" : result.error().text());

  std::vector<std::string> texts;
  for (const LogEntry& e : shared->log_entries.copy()) texts.push_back(e.text);
  ASSERT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.starts_with("self-test VERDICT: "); }),
            texts.end())
      << "the self-test did not measure: " << testing::PrintToString(texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "number number number number number number number number"),
            texts.end())
      << testing::PrintToString(texts);
  EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                         [](const std::string& t) { return t.starts_with("values.d.js completed (Runtime "); }),
            texts.end())
      << testing::PrintToString(texts);
}

TEST_F(StripWindow, TargetsRecordClicksAndTypingAndReset) {
  const Rgb8 red = test::hex_rgb(0xE11D48);
  const Rgb8 green = test::hex_rgb(0x27AE60);
  auto published = [&] { return to_compact_json(get_variable(*shared_, "!TEST_TARGETS").value_or(Json())); };

  with_window(desktop_.xvfb->display(), shared_, {"ostrel-app", "--targets"}, [&](XClient& x, xcb_window_t window) {
    auto geometry = x.geometry(window);
    ASSERT_TRUE(geometry);
    auto click = [&](int wx, int wy) {
      xdotool("mousemove " + std::to_string(geometry->x + wx) + " " + std::to_string(geometry->y + wy) + " click 1");
    };

    Shot shot;
    std::optional<test::WindowGeometry> squares;
    ASSERT_TRUE(test::poll_until(
        [&] {
          shot = x.capture(window, 0, 0, 460, 740);
          squares = box_of(shot, red);
          return squares.has_value();
        },
        20s));
    EXPECT_FALSE(get_variable(*shared_, "!TEST_TARGETS")) << "nothing published before the first change";

    // The first square is the leftmost: 48 pixels at one pixel per point.
    auto first = box_of(shot, red, 0, 0, squares->x + 60);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 48);
    EXPECT_EQ(first->height, 48);
    click(first->x + 24 + 3, first->y + 24 - 2);
    EXPECT_TRUE(test::poll_until(
        [&] { return test::near(x.capture(window, 0, 0, 460, 740).at(first->x + 24, first->y + 24), green, 0); }, 10s));
    EXPECT_EQ(published(),
              R"({"targets":[{"hit":[3.0,-2.0],"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
              R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":""})");

    // The field has the blue outline.
    auto field = box_of(shot, test::hex_rgb(0x2F80ED), 0, first->y + 48);
    ASSERT_TRUE(field);
    click(field->x + 20, field->y + field->height / 2);
    xdotool("type --delay 30 abc");
    const std::string example =
        R"({"targets":[{"hit":[3.0,-2.0],"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
        R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":"abc"})";
    EXPECT_TRUE(test::poll_until([&] { return published() == example; }, 10s)) << published();

    // "Reset" is the white button at the right end of the heading row.
    auto reset = box_of(shot, test::hex_rgb(0xFFFFFF), 300, first->y - 40, 460, first->y - 2);
    ASSERT_TRUE(reset);
    click(reset->x + reset->width / 2, reset->y + reset->height / 2);
    EXPECT_TRUE(test::poll_until(
        [&] {
          return published() ==
                 R"({"targets":[{"hit":null,"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
                 R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":""})";
        },
        10s))
        << published();
    EXPECT_TRUE(test::poll_until(
        [&] { return test::near(x.capture(window, 0, 0, 460, 740).at(first->x + 24, first->y + 24), red, 0); }, 10s));
  });
}

}  // namespace
}  // namespace ostrel
