// The Settings tab in the real window on a private X server, driven with
// xdotool as a user drives it: the form's fields, its buttons and what they
// leave in the settings file, the log and the variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/window/app_harness.h"
#include "app/window/process_overlay_rig.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "main/build_app.h"
#include "overlay/overlay.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/window_manager.h"
#include "support/xvfb.h"
#include "window/app_window.h"
#include "window/settings_tab.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::Rgb8;
using test::ScopedEnv;
using test::Shot;
using test::TempHome;
using test::WindowManager;
using test::XClient;
using test::XvfbServer;
using namespace std::chrono_literals;

constexpr int kWidth = 460;
constexpr int kHeight = 740;
// Tall enough for the whole page without scrolling.
constexpr int kTallHeight = 1040;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the test reads of the window record, copied on the GUI thread after
// every frame.
struct FormView {
  std::string save_note;
  std::string form_corner;
  std::vector<std::string> macros;
  uint8_t selected_tab = 0;
  bool test_targets_shown = false;
};

class ProbedApp : public WindowApp {
 public:
  ProbedApp(std::unique_ptr<WindowApp> inner, std::mutex& mutex, FormView& view)
      : inner_(std::move(inner)), mutex_(mutex), view_(view) {}
  void update(FrameContext& frame) override {
    inner_->update(frame);
    const auto& app = dynamic_cast<AppWindow&>(*inner_);
    std::lock_guard guard(mutex_);
    view_.save_note = app.save_note;
    view_.form_corner = app.form_corner;
    view_.macros.clear();
    for (const MacroEntry& entry : app.macros) view_.macros.push_back(entry.name);
    view_.selected_tab = app.selected_tab;
    view_.test_targets_shown = app.test_targets_shown;
  }

 private:
  std::unique_ptr<WindowApp> inner_;
  std::mutex& mutex_;
  FormView& view_;
};

// A box with a 1-pixel outline in one colour and rounded corners, found by
// the straight parts of its top and bottom edges.
struct Box {
  int left = 0;  // of the straight part of the edge
  int right = 0;
  int top = 0;
  int bottom = 0;
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
  int height() const { return bottom - top + 1; }
  int edge() const { return right - left + 1; }
};

// Every outlined box of `colour` no taller than `max_height`, top to bottom.
std::vector<Box> outlined_boxes(const Shot& shot, Rgb8 colour, int max_height = 60) {
  struct Run {
    int y, x0, x1;
  };
  std::vector<Run> runs;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width;) {
      if (!test::near(shot.at(x, y), colour, 3)) {
        ++x;
        continue;
      }
      int end = x;
      while (end + 1 < shot.width && test::near(shot.at(end + 1, y), colour, 3)) ++end;
      if (end - x + 1 >= 8) runs.push_back({y, x, end});
      x = end + 1;
    }
  }
  std::vector<Box> boxes;
  std::vector<bool> used(runs.size(), false);
  for (size_t i = 0; i < runs.size(); ++i) {
    if (used[i]) continue;
    for (size_t j = i + 1; j < runs.size(); ++j) {
      if (used[j] || runs[j].y <= runs[i].y + 4 || runs[j].y - runs[i].y > max_height) continue;
      if (std::abs(runs[j].x0 - runs[i].x0) <= 1 && std::abs(runs[j].x1 - runs[i].x1) <= 1) {
        used[i] = used[j] = true;
        boxes.push_back({runs[i].x0, runs[i].x1, runs[i].y, runs[j].y});
        break;
      }
    }
  }
  std::sort(boxes.begin(), boxes.end(), [](const Box& a, const Box& b) { return a.top < b.top; });
  return boxes;
}

// The filled rectangle of `colour` at least `min_width` wide: its first and
// last rows and columns.
std::optional<Box> filled_box(const Shot& shot, Rgb8 colour, int min_width) {
  std::optional<Box> box;
  for (int y = 0; y < shot.height; ++y) {
    int run = 0;
    for (int x = 0; x < shot.width; ++x) {
      run = test::near(shot.at(x, y), colour, 0) ? run + 1 : 0;
      if (run == min_width) {
        int left = x - run + 1;
        int right = x;
        while (right + 1 < shot.width && test::near(shot.at(right + 1, y), colour, 0)) ++right;
        if (!box) box = Box{left, right, y, y};
        box->bottom = y;
        break;
      }
    }
  }
  return box;
}

// The page's widgets, found in a screenshot of the window by their outlines.
struct SettingsPage {
  Box targets_toggle;
  Box mcp_check;
  Box animations_check;
  Box port_field;
  Box corner_combo;
  Box macro_field;
  Box selftest_button;
  Box save_button;
  Box overlay_button;
};

std::optional<SettingsPage> find_settings_page(const Shot& shot) {
  constexpr int kBelowTabBar = 60;
  std::vector<Box> boxes;
  for (const Box& b : outlined_boxes(shot, test::hex_rgb(0xD9E5F2))) {
    if (b.top > kBelowTabBar) boxes.push_back(b);
  }
  auto save = filled_box(shot, test::hex_rgb(0x1A6CE0), 100);
  if (!save) return std::nullopt;
  std::vector<Box> toggles, checks, narrow, combos, wide, overlay;
  for (const Box& b : boxes) {
    if (b.height() == 24) toggles.push_back(b);
    if (b.height() == 28 && b.edge() <= 14) checks.push_back(b);
    if (b.height() == 28 && b.edge() > 40 && b.edge() <= 80) narrow.push_back(b);
    if (b.height() == 28 && b.edge() > 100 && b.edge() <= 130) combos.push_back(b);
    if (b.height() == 28 && b.edge() > 200) wide.push_back(b);
    if (b.top == save->top && b.left > save->right) overlay.push_back(b);
  }
  if (toggles.empty() || checks.size() < 2 || narrow.empty() || combos.empty() || wide.size() < 2 || overlay.empty()) {
    return std::nullopt;
  }
  return SettingsPage{toggles[0], checks[0], checks[1], narrow[0], combos[0], wide[0], wide[1], *save, overlay[0]};
}

// How many pixels of [x0, x1) x [y0, y1) lean clearly towards red or green.
struct Tints {
  int red = 0;
  int green = 0;
};

Tints tints(const Shot& shot, int x0, int y0, int x1, int y1) {
  Tints t;
  for (int y = std::max(y0, 0); y < std::min(y1, shot.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, shot.width); ++x) {
      const Rgb8 c = shot.at(x, y);
      if (c.r > c.g + 80 && c.r > c.b + 80) ++t.red;
      if (c.g > c.r + 50 && c.g > c.b + 30) ++t.green;
    }
  }
  return t;
}

void close_window(XClient& x, xcb_window_t window) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = x.atom("WM_PROTOCOLS");
  message.data.data32[0] = x.atom("WM_DELETE_WINDOW");
  message.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x.conn(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  x.sync();
}

// The window in this process, with the program's log file and overlay
// thread, a settings file that holds a key of the extension's own, and a
// second macro folder to switch to.
class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_wm_);
    env_.set("DISPLAY", xvfb_->display());
    env_.set("XDG_SESSION_TYPE", "x11");
    env_.unset("WAYLAND_DISPLAY");
    env_.unset("OSR_APP_WINDOW");
    fs::create_directories(home_.data_folder());
    // A stored result: the self-test runs only when asked for.
    std::ofstream(home_.data_folder() / "selftest.json") << "{}";
    fs::create_directories(settings_file_.parent_path());
    std::ofstream(settings_file_) << R"({"extensionOnly": {"kept": true}, "mcpBridgeEnabled": false})";
    fs::create_directories(other_macros_);
    std::ofstream(other_macros_ / "Other Macro.d.js") << "osr.log('other');\n";

    Settings settings = default_settings();
    settings.mcpBridgeEnabled = false;
    shared_ = std::make_shared<SharedState>(settings, LogFile::open_append(log_file_));
    test::process_overlay_host();
    // Set once per process, as in the program: a test of its own process logs here.
    set_overlay_log(shared_);
  }

  void TearDown() override { set_macro_dir_override(""); }

  void xdotool(const std::string& command) {
    ASSERT_EQ(test::run_with_display(xvfb_->display(), "xdotool " + command), 0) << command;
  }
  void click(int x, int y) {
    xdotool("mousemove --window " + std::to_string(window_) + " " + std::to_string(x) + " " + std::to_string(y) +
            " click 1");
  }
  void click(const Box& box) { click(box.cx(), box.cy()); }
  // Replaces the text of the field: select all (the keys held long enough
  // for a frame to see them), then type.
  void replace_text(const Box& field, const std::string& text) {
    click(field);
    xdotool("keydown ctrl+a sleep 0.1 keyup ctrl+a");
    xdotool("type --delay 30 '" + text + "'");
  }

  FormView view() {
    std::lock_guard guard(view_mutex_);
    return view_;
  }
  Json settings_json() {
    auto parsed = parse_json(file_text(settings_file_));
    return parsed ? *parsed : Json();
  }
  Shot capture(XClient& x, int height) { return x.capture(window_, 0, 0, kWidth, height); }

  std::optional<SettingsPage> wait_for_page(XClient& x, int height) {
    std::optional<SettingsPage> page;
    test::wait_until([&] { return (page = find_settings_page(capture(x, height))).has_value(); }, 10s);
    return page;
  }

  // Shows the window on this thread while `steps` run beside it, then closes it.
  void with_window(int height, const std::function<void(XClient&)>& steps) {
    std::thread driver([&] {
      XClient x(xvfb_->display());
      auto window = x.wait_for_window(test::kAppTitle, 30s);
      if (!window) {
        ADD_FAILURE() << "the window did not appear";
        return;
      }
      window_ = *window;
      steps(x);
      close_window(x, window_);
    });
    WindowOptions options;
    options.title = test::kAppTitle;
    options.app_id = "ostrel-app";
    options.width = kWidth;
    options.height = static_cast<float>(height);
    options.min_width = 380;
    options.min_height = 500;
    Status result = run_window(options, [&](CreationContext& context) -> std::unique_ptr<WindowApp> {
      return std::make_unique<ProbedApp>(app_creator(shared_, {"ostrel-app"})(context), view_mutex_, view_);
    });
    driver.join();
    EXPECT_TRUE(result) << (result ? "" : result.error());
  }

  void open_settings_tab() {
    click(390, 37);
    ASSERT_TRUE(test::wait_until([&] { return view().selected_tab == kSettingsTab; }, 10s));
  }

  TempHome home_;
  std::unique_ptr<XvfbServer> xvfb_ = XvfbServer::start(1920, 1080, 24);
  std::unique_ptr<WindowManager> desktop_wm_ = xvfb_ ? WindowManager::start(xvfb_->display()) : nullptr;
  ScopedEnv env_;
  fs::path settings_file_ = home_.home() / "ostrel" / "settings.json";
  fs::path log_file_ = home_.data_folder() / "log.txt";
  fs::path other_macros_ = home_.root() / "shared macros";
  std::shared_ptr<SharedState> shared_;
  xcb_window_t window_ = 0;
  std::mutex view_mutex_;
  FormView view_;
};

TEST_F(SettingsWindow, TheFormSavesWhatTheUserTyped) {
  with_window(kHeight, [&](XClient& x) {
    open_settings_tab();
    // The page scrolls; back on the tab it starts from its top again.
    std::optional<Box> toggle;
    ASSERT_TRUE(test::wait_until(
        [&] {
          for (const Box& b : outlined_boxes(capture(x, kHeight), test::hex_rgb(0xD9E5F2))) {
            if (b.top > 60 && b.height() == 24) toggle = b;
          }
          return toggle.has_value();
        },
        10s));
    xdotool("mousemove --window " + std::to_string(window_) + " 230 400 click --repeat 10 5");
    auto toggle_at_top = [&] {
      for (const Box& b : outlined_boxes(capture(x, kHeight), test::hex_rgb(0xD9E5F2))) {
        if (b.top == toggle->top && b.height() == 24) return true;
      }
      return false;
    };
    ASSERT_TRUE(test::wait_until([&] { return !toggle_at_top(); }, 10s));
    click(60, 37);
    ASSERT_TRUE(test::wait_until([&] { return view().selected_tab == kFilesTab; }, 10s));
    open_settings_tab();
    EXPECT_TRUE(test::wait_until(toggle_at_top, 10s));

    // Tall enough for the whole page.
    const uint32_t size[] = {kWidth, kTallHeight};
    xcb_configure_window(x.conn(), window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    x.flush();
    auto page = wait_for_page(x, kTallHeight);
    ASSERT_TRUE(page);
    const int note_left = page->overlay_button.right + 8;
    auto note_tints = [&] {
      return tints(capture(x, kTallHeight), note_left, page->save_button.top, kWidth - 16, page->save_button.bottom);
    };

    // A port that is not a number: refused, in red, and nothing written.
    const std::string before = file_text(settings_file_);
    replace_text(page->port_field, "8080x");
    click(page->save_button);
    ASSERT_TRUE(test::wait_until(
        [&] { return view().save_note == "Save failed: bridge port must be a number from 0 to 65535"; }, 10s))
        << view().save_note;
    EXPECT_TRUE(test::wait_until([&] { return note_tints().red > 20; }, 10s));
    EXPECT_EQ(note_tints().green, 0);
    EXPECT_EQ(file_text(settings_file_), before);

    // The port with blanks around it and a macro folder: saved, in green,
    // merged into the file beside the extension's own key.
    replace_text(page->port_field, " 50900 ");
    replace_text(page->macro_field, other_macros_.string());
    click(page->save_button);
    ASSERT_TRUE(test::wait_until([&] { return view().save_note == "saved"; }, 10s)) << view().save_note;
    Json saved = settings_json();
    EXPECT_EQ(saved["mcpBridgePort"], Json(50900));
    EXPECT_EQ(saved["macroDir"], Json(other_macros_.string()));
    EXPECT_EQ(saved["extensionOnly"], Json({{"kept", true}}));
    EXPECT_EQ(saved["mcpBridgeEnabled"], Json(false));
    EXPECT_TRUE(test::wait_until([&] { return note_tints().green > 20; }, 10s));
    EXPECT_EQ(note_tints().red, 0);
    // The macro list follows the new folder at its next scan, within the
    // 3 s between scans and the half second between idle frames.
    EXPECT_TRUE(test::wait_until([&] { return view().macros == std::vector<std::string>{"Other Macro.d.js"}; }, 5s));

    replace_text(page->port_field, "+8080");
    click(page->save_button);
    EXPECT_TRUE(test::wait_until([&] { return settings_json()["mcpBridgePort"] == Json(8080); }, 10s));

    // The animation switch is saved on its click and logged.
    click(page->animations_check);
    EXPECT_TRUE(test::wait_until([&] { return settings_json()["playDesktopAnimations"] == Json(false); }, 10s));
    EXPECT_TRUE(
        test::wait_until([&] { return test::log_has_line(log_file_, "[status] [] desktop animations OFF"); }, 10s));
    click(page->animations_check);
    EXPECT_TRUE(test::wait_until([&] { return settings_json()["playDesktopAnimations"] == Json(true); }, 10s));
    EXPECT_TRUE(
        test::wait_until([&] { return test::log_has_line(log_file_, "[status] [] desktop animations ON"); }, 10s));

    // A change of the setting from elsewhere (the extension, through the
    // settings watcher) moves the check box.
    auto checked = [&](const Box& box) {
      const Shot shot = capture(x, kTallHeight);
      int marks = 0;
      for (int y = box.top; y <= box.bottom; ++y) {
        for (int cx = box.left - 6; cx <= box.right + 6; ++cx) {
          marks += test::near(shot.at(cx, y), test::hex_rgb(0x1A6CE0), 8);
        }
      }
      return marks > 10;
    };
    EXPECT_TRUE(test::wait_until([&] { return checked(page->animations_check); }, 10s));
    shared_->settings.lock()->playDesktopAnimations = false;
    EXPECT_TRUE(test::wait_until([&] { return !checked(page->animations_check); }, 10s));
    shared_->settings.lock()->playDesktopAnimations = true;
    EXPECT_TRUE(test::wait_until([&] { return checked(page->animations_check); }, 10s));

    // The MCP switch is saved only by "Save settings": a save of the
    // animation switch in between leaves it as it was.
    EXPECT_FALSE(checked(page->mcp_check));
    click(page->mcp_check);
    ASSERT_TRUE(test::wait_until([&] { return checked(page->mcp_check); }, 10s));
    click(page->animations_check);
    EXPECT_TRUE(test::wait_until([&] { return settings_json()["playDesktopAnimations"] == Json(false); }, 10s));
    EXPECT_EQ(settings_json()["mcpBridgeEnabled"], Json(false));
    EXPECT_FALSE(settings_snapshot(*shared_).mcpBridgeEnabled);
  });
}

TEST_F(SettingsWindow, TheButtonsTestTheOverlayToggleTheTargetsAndRunTheSelfTest) {
  with_window(kTallHeight, [&](XClient& x) {
    open_settings_tab();
    auto page = wait_for_page(x, kTallHeight);
    ASSERT_TRUE(page);

    // "off" chosen in the list, not saved: the overlay test sends no corner
    // marker, so nothing is refused and logged as an overlay failure.
    click(page->corner_combo);
    std::optional<Box> chosen;  // the list's entry for the current choice
    ASSERT_TRUE(test::wait_until(
        [&] {
          Shot shot = capture(x, kTallHeight);
          chosen = filled_box(shot, test::hex_rgb(0xCFE2FB), 60);
          return chosen && chosen->top > page->corner_combo.bottom;
        },
        10s));
    click(chosen->cx(), chosen->bottom + chosen->height() / 2 + 6);
    ASSERT_TRUE(test::wait_until([&] { return view().form_corner == "off"; }, 10s));
    const size_t first_call = test::process_overlay_host().calls().size();
    const auto clicked = std::chrono::steady_clock::now();
    click(page->overlay_button);
    ASSERT_TRUE(test::wait_until([&] { return test::log_has_line(log_file_, "[info] [] overlay test done"); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, 2500ms);
    ASSERT_TRUE(test::process_overlay_host().wait_calls(first_call + 6));
    const auto methods = test::process_overlay_host().methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<ptrdiff_t>(first_call), methods.end()),
              (std::vector<std::string>{"show_display_border", "show_search_area", "show_match_marks", "show_input_cue",
                                        "hide_display_border", "hide_banner"}));
    for (const std::string& line : test::read_lines(log_file_)) {
      EXPECT_EQ(line.find("overlay: "), std::string::npos) << line;
    }
    EXPECT_EQ(settings_snapshot(*shared_).failsafeCorner, "top-left");

    // The test targets: shown fresh and published, hidden and removed.
    shared_->variables.lock()->insert_or_assign("!TEST_TARGETS", Json{{"text", "old"}});
    click(page->targets_toggle);
    ASSERT_TRUE(test::wait_until([&] { return view().test_targets_shown; }, 10s));
    EXPECT_EQ(to_compact_json(get_variable(*shared_, "!TEST_TARGETS").value_or(Json())),
              R"({"targets":[{"hit":null,"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
              R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":""})");
    // The strip pushes the page down.
    std::optional<Box> toggle;
    ASSERT_TRUE(test::wait_until(
        [&] {
          for (const Box& b : outlined_boxes(capture(x, kTallHeight), test::hex_rgb(0xD9E5F2))) {
            if (b.height() == 24 && b.edge() > 100 && b.top > page->targets_toggle.top) toggle = b;
          }
          return toggle.has_value();
        },
        10s));
    click(*toggle);
    ASSERT_TRUE(test::wait_until([&] { return !view().test_targets_shown; }, 10s));
    EXPECT_FALSE(get_variable(*shared_, "!TEST_TARGETS"));

    // The self-test runs from its button and leaves its result.
    page = wait_for_page(x, kTallHeight);
    ASSERT_TRUE(page);
    shared_->self_test.lock()->last_result.reset();
    click(page->selftest_button);
    ASSERT_TRUE(test::wait_until([&] { return shared_->self_test.lock()->running; }, 20s));
    ASSERT_TRUE(test::wait_until([&] { return !shared_->self_test.lock()->running; }, 60s));
    EXPECT_TRUE(shared_->self_test.copy().last_result.has_value());
    EXPECT_TRUE(test::log_has_line(log_file_, "[info] [] self-test: input lag (injecting ArrowUp into this window)"));
  });
}

}  // namespace
}  // namespace ostrel
