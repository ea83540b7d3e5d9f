// The Settings tab in the real window on a private X server, driven with
// xdotool as a user drives it: the form's fields, its buttons and what they
// leave in the settings file, the log, the variables and the Files tab.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/window/process_overlay_rig.h"
#include "app/window/window_rig.h"
#include "common/file_io.h"
#include "support/ocr_models.h"
#include "overlay/overlay.h"
#include "window/settings_tab.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;
using test::find_layout;
using test::Rgb8;
using test::Shot;
using test::WindowDriver;
using test::WindowLayout;
using test::WindowRig;

// Tall enough for the whole page without scrolling.
constexpr int kTallHeight = 1040;
const Rgb8 kOutline = test::hex_rgb(0xD9E5F2);

// A widget with a 1-pixel outline and rounded corners, found by the straight
// parts of its top and bottom edges (rows and columns included).
struct Outline {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
  int height() const { return bottom - top + 1; }
  int edge() const { return right - left + 1; }
};

// Every outline of `colour` below `below` and at most 60 pixels tall, top to bottom.
std::vector<Outline> outlines(const Shot& shot, Rgb8 colour, int below) {
  struct Run {
    int y, x0, x1;
  };
  std::vector<Run> runs;
  for (int y = std::max(below, 0); y < shot.height; ++y) {
    for (int x = 0; x < shot.width;) {
      if (!test::near(shot.at(x, y), colour, 1)) {
        ++x;
        continue;
      }
      int end = x;
      while (end + 1 < shot.width && test::near(shot.at(end + 1, y), colour, 1)) ++end;
      if (end - x + 1 >= 8) runs.push_back({y, x, end});
      x = end + 1;
    }
  }
  std::vector<Outline> found;
  std::vector<bool> used(runs.size(), false);
  for (size_t i = 0; i < runs.size(); ++i) {
    if (used[i]) continue;
    for (size_t j = i + 1; j < runs.size(); ++j) {
      if (used[j] || runs[j].y <= runs[i].y + 4 || runs[j].y - runs[i].y > 60) continue;
      if (std::abs(runs[j].x0 - runs[i].x0) <= 1 && std::abs(runs[j].x1 - runs[i].x1) <= 1) {
        used[i] = used[j] = true;
        found.push_back({runs[i].x0, runs[i].x1, runs[i].y, runs[j].y});
        break;
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const Outline& a, const Outline& b) { return a.top < b.top; });
  return found;
}

// The rows of exactly `colour` at least `min_width` long: their first and
// last rows, and the extent of the first.
std::optional<Outline> filled_rows(const Shot& shot, Rgb8 colour, int min_width, int below = 0) {
  std::optional<Outline> box;
  for (int y = std::max(below, 0); y < shot.height; ++y) {
    int run = 0;
    for (int x = 0; x < shot.width; ++x) {
      run = test::near(shot.at(x, y), colour, 0) ? run + 1 : 0;
      if (run == min_width) {
        int right = x;
        while (right + 1 < shot.width && test::near(shot.at(right + 1, y), colour, 0)) ++right;
        if (!box) box = Outline{x - run + 1, right, y, y};
        box->bottom = y;
        break;
      }
    }
  }
  return box;
}

// The page's widgets below its help row, found in a shot by their outlines
// and, for "Save settings", its blue (with the pointer elsewhere: under it
// the blue darkens).
struct SettingsPage {
  Outline mcp_check;
  Outline animations_check;
  Outline port_field;
  Outline corner_combo;
  Outline macro_field;
  Outline selftest_button;
  Outline save_button;
  Outline overlay_button;
};

std::optional<SettingsPage> find_settings_page(const Shot& shot) {
  const WindowLayout layout = find_layout(shot);
  if (layout.card_top < 0) return std::nullopt;
  auto save = filled_rows(shot, test::hex_rgb(0x1A6CE0), 100, layout.card_top);
  if (!save) return std::nullopt;
  std::vector<Outline> checks, narrow, combos, wide, overlay;
  for (const Outline& b : outlines(shot, kOutline, layout.card_top + 2)) {
    if (b.height() == 28 && b.edge() <= 14) checks.push_back(b);
    if (b.height() == 28 && b.edge() > 40 && b.edge() <= 80) narrow.push_back(b);
    if (b.height() == 28 && b.edge() > 100 && b.edge() <= 130) combos.push_back(b);
    if (b.height() == 28 && b.edge() > 200) wide.push_back(b);
    if (b.top == save->top && b.left > save->right) overlay.push_back(b);
  }
  if (checks.size() < 2 || narrow.empty() || combos.empty() || wide.size() < 2 || overlay.empty()) {
    return std::nullopt;
  }
  return SettingsPage{checks[0], checks[1], narrow[0], combos[0], wide[0], wide[1], *save, overlay[0]};
}

// The test-target toggle: the first outline of its size below `below`.
std::optional<Outline> find_toggle(const Shot& shot, int below) {
  for (const Outline& b : outlines(shot, kOutline, below)) {
    if (b.height() == 24 && b.edge() > 100) return b;
  }
  return std::nullopt;
}

// Pixels of [x0, x1) x [y0, y1) that lean clearly towards red or green.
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

// Whether a check box shows its blue check mark.
bool checked(const Shot& shot, const Outline& box) {
  if (shot.height <= box.bottom || shot.width <= box.right + 6) return false;
  int marks = 0;
  for (int y = box.top; y <= box.bottom; ++y) {
    for (int x = box.left - 6; x <= box.right + 6; ++x) marks += test::near(shot.at(x, y), test::hex_rgb(0x1A6CE0), 8);
  }
  return marks > 10;
}

// The window with the form filled from the settings as at start-up, the
// process's overlay thread logging into its shared state, a settings file
// that holds a key of the extension's own, and a second macro folder.
class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    fs::create_directories(settings_file_.parent_path());
    std::ofstream(settings_file_) << R"({"extensionOnly": {"kept": true}, "mcpBridgeEnabled": false})";
    rig_.shared()->settings.lock()->mcpBridgeEnabled = false;
    fs::create_directories(other_macros_);
    std::ofstream(other_macros_ / "Other Macro.d.js") << "osr.sleep(1);\n";
    test::process_overlay_host();
    // Set once per process, as in the program: a test in a process of its own logs here.
    set_overlay_log(rig_.shared());
  }

  void TearDown() override { set_macro_dir_override(""); }

  void run(const std::function<void(WindowDriver&)>& steps) {
    rig_.run(
        [](AppWindow& app) {
          const Settings s = settings_snapshot(*app.shared);
          app.form_port_text = std::to_string(s.mcpBridgePort);
          app.form_macro_dir = s.macroDir;
          app.form_corner = s.failsafeCorner;
          app.form_mcp_enabled = s.mcpBridgeEnabled;
          app.form_animations = s.playDesktopAnimations;
        },
        steps);
  }

  static void open_tab(WindowDriver& d, uint8_t tab) {
    WindowLayout layout;
    ASSERT_TRUE(d.wait_shot([&](const Shot& s) { return (layout = find_layout(s)).card_top >= 0; }));
    d.click(layout.tab_x(tab), layout.tab_y());
    ASSERT_TRUE(test::poll_until([&] { return d.tab() == tab; }, 10s));
  }

  static Shot tall_shot(WindowDriver& d) { return d.x().capture(d.window(), 0, 0, test::kWindowWidth, kTallHeight); }

  // Makes the window as tall as the screen allows, as a user may: scrolled
  // to its end, the page then shows every widget below its help row.
  static void grow(WindowDriver& d) {
    const uint32_t size[] = {test::kWindowWidth, kTallHeight};
    xcb_configure_window(d.x().conn(), d.window(), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    d.x().flush();
    // The shot reads nothing until the window has its new height.
    ASSERT_TRUE(test::poll_until([&] { return tall_shot(d).height == kTallHeight; }, 10s));
  }

  // The wheel over the page: to its end, or back to its top.
  static void scroll_page(WindowDriver& d, bool to_end) { d.click(230, 500, to_end ? 5 : 4, 20, 10); }

  static std::optional<SettingsPage> find_page(WindowDriver& d) {
    scroll_page(d, true);
    d.park();
    std::optional<SettingsPage> page;
    test::poll_until([&] { return (page = find_settings_page(tall_shot(d))).has_value(); }, 10s);
    return page;
  }

  static void replace_text(WindowDriver& d, const Outline& field, const std::string& text) {
    d.click(field.cx(), field.cy());
    d.key("ctrl+a");
    d.type(text);
  }

  static std::string save_note(WindowDriver& d) {
    return d.gui([](AppWindow& app) { return app.save_note; });
  }

  Json settings_json() {
    auto parsed = parse_json(file_text(settings_file_));
    return parsed ? *parsed : Json();
  }

  WindowRig rig_;
  fs::path settings_file_ = rig_.home().home() / "ostrel" / "settings.json";
  fs::path log_file_ = rig_.home().data_folder() / "log.txt";
  fs::path other_macros_ = rig_.home().root() / "shared macros";
};

TEST_F(SettingsWindow, TheFormSavesWhatTheUserTyped) {
  run([&](WindowDriver& d) {
    open_tab(d, kSettingsTab);

    // The page scrolls; back on the tab it starts from its top again.
    const int card_top = find_layout(d.shot()).card_top;
    auto toggle_top = [&] {
      auto toggle = find_toggle(d.shot(), card_top + 2);
      return toggle ? toggle->top : -1;
    };
    int top = -1;
    ASSERT_TRUE(test::poll_until([&] { return (top = toggle_top()) > 0; }, 10s));
    d.click(230, 450, 5, 10, 20);
    ASSERT_TRUE(test::poll_until([&] { return toggle_top() != top; }, 10s));
    open_tab(d, kFilesTab);
    open_tab(d, kSettingsTab);
    EXPECT_TRUE(test::poll_until([&] { return toggle_top() == top; }, 10s));

    grow(d);
    auto page = find_page(d);
    ASSERT_TRUE(page);
    auto note_tints = [&] {
      return tints(tall_shot(d), page->overlay_button.right + 8, page->save_button.top, test::kWindowWidth - 16,
                   page->save_button.bottom);
    };

    // A port that is not a number, or that no link can use: refused, in
    // red, and nothing written.
    const std::string before = file_text(settings_file_);
    for (const char* port : {"8080x", "0"}) {
      replace_text(d, page->port_field, port);
      d.click(page->save_button.cx(), page->save_button.cy());
      EXPECT_EQ(save_note(d), "Save failed: bridge port must be a number from 1 to 65535") << port;
      EXPECT_TRUE(test::poll_until([&] { return note_tints().red > 20; }, 10s)) << port;
      EXPECT_EQ(note_tints().green, 0) << port;
      EXPECT_EQ(file_text(settings_file_), before) << port;
    }

    // The port with blanks around it and a macro folder: saved, in green,
    // merged into the file beside the extension's own key.
    replace_text(d, page->port_field, " 50900 ");
    replace_text(d, page->macro_field, other_macros_.string());
    d.click(page->save_button.cx(), page->save_button.cy());
    EXPECT_EQ(save_note(d), "saved");
    Json saved = settings_json();
    EXPECT_EQ(saved["mcpBridgePort"], Json(50900));
    EXPECT_EQ(saved["macroDir"], Json(other_macros_.string()));
    EXPECT_EQ(saved["extensionOnly"], Json({{"kept", true}}));
    EXPECT_EQ(saved["mcpBridgeEnabled"], Json(false));
    EXPECT_TRUE(test::poll_until([&] { return note_tints().green > 20; }, 10s));
    EXPECT_EQ(note_tints().red, 0);

    replace_text(d, page->port_field, "+8080");
    d.click(page->save_button.cx(), page->save_button.cy());
    // The note already says "saved": the file tells when this save came.
    EXPECT_TRUE(test::poll_until([&] { return settings_json()["mcpBridgePort"] == Json(8080); }, 10s))
        << settings_json().dump();
    EXPECT_EQ(save_note(d), "saved");

    // The animation switch is saved on its click and logged.
    d.click(page->animations_check.cx(), page->animations_check.cy());
    EXPECT_EQ(settings_json()["playDesktopAnimations"], Json(false));
    EXPECT_TRUE(test::log_has_line(log_file_, "[status] [] desktop animations OFF"));
    d.park();  // a move to where the pointer already is would wait for motion
    d.click(page->animations_check.cx(), page->animations_check.cy());
    EXPECT_EQ(settings_json()["playDesktopAnimations"], Json(true));
    EXPECT_TRUE(test::log_has_line(log_file_, "[status] [] desktop animations ON"));

    // A change of the setting from elsewhere (the extension, through the
    // settings watcher) moves the check box.
    d.park();
    EXPECT_TRUE(test::poll_until([&] { return checked(tall_shot(d), page->animations_check); }, 10s));
    rig_.shared()->settings.lock()->playDesktopAnimations = false;
    EXPECT_TRUE(test::poll_until([&] { return !checked(tall_shot(d), page->animations_check); }, 10s));
    rig_.shared()->settings.lock()->playDesktopAnimations = true;
    EXPECT_TRUE(test::poll_until([&] { return checked(tall_shot(d), page->animations_check); }, 10s));

    // The MCP switch is saved only by "Save settings": a save of the
    // animation switch in between leaves it as it was.
    EXPECT_FALSE(checked(tall_shot(d), page->mcp_check));
    d.click(page->mcp_check.cx(), page->mcp_check.cy());
    EXPECT_TRUE(d.gui([](AppWindow& app) { return app.form_mcp_enabled; }));
    d.click(page->animations_check.cx(), page->animations_check.cy());
    EXPECT_EQ(settings_json()["playDesktopAnimations"], Json(false));
    EXPECT_EQ(settings_json()["mcpBridgeEnabled"], Json(false));
    EXPECT_FALSE(settings_snapshot(*rig_.shared()).mcpBridgeEnabled);

    // The Files tab lists the new folder's macros from its next scan.
    open_tab(d, kFilesTab);
    EXPECT_TRUE(test::poll_until(
        [&] {
          return d.gui(
              [](AppWindow& app) { return app.macros.size() == 1 && app.macros[0].name == "Other Macro.d.js"; });
        },
        5s));
    const WindowLayout layout = find_layout(d.shot());
    EXPECT_TRUE(d.wait_shot(
        [&](const Shot& s) { return !test::colour_bands(s, layout.card(), test::hex_rgb(0x16A34A), 12).empty(); }));
  });
}

// The extension link's port as the page states it: one above the bridge
// port, except at the top, where no port lies above and the link listens
// on the bridge's own port.
TEST_F(SettingsWindow, TheLinkPortLineSaysWhereTheExtensionConnects) {
  struct Case {
    uint16_t bridge_port;
    const char* line;
  } cases[] = {
      {50888, "Extension link port 50889 — always the bridge port + 1."},
      {65534, "Extension link port 65535 — always the bridge port + 1."},
      {65535,
       "Extension link port 65535 — the bridge port itself, as no port lies above 65535: the two links clash; "
       "choose a lower bridge port."},
  };
  run([&](WindowDriver& d) {
    grow(d);  // the line in view: only what shows is noted
    d.gui([](AppWindow& app) {
      app.drawn_items.emplace();
      app.selected_tab = kSettingsTab;
      return 0;
    });
    for (const Case& c : cases) {
      rig_.shared()->settings.lock()->mcpBridgePort = c.bridge_port;
      d.frames(3);
      // The page's lines as one text: a long line wraps.
      std::string page;
      for (const DrawnItem& item : d.gui([](AppWindow& app) { return *app.drawn_items; })) {
        if (item.part == "settings") page += item.text + " ";
      }
      EXPECT_NE(page.find(c.line), std::string::npos) << c.bridge_port << ": " << page;
    }
  });
}

TEST_F(SettingsWindow, HintsAndAnEmptyStoredResultSayWhatTheyMean) {
  test::TestOcrModels models;
  rig_.shared()->self_test.lock()->last_result = Json::object();
  run([&](WindowDriver& d) {
    open_tab(d, kSettingsTab);
    grow(d);
    d.park();
    // The page from its top to past the self-test button, as one text.
    std::string text;
    ASSERT_TRUE(test::poll_until(
        [&] {
          const Shot shot = tall_shot(d);
          const WindowLayout layout = find_layout(shot);
          if (layout.card_top < 0) return false;
          text = test::shot_text(shot, 16, layout.card_top, test::kWindowWidth - 16, layout.card_bottom);
          std::replace(text.begin(), text.end(), '\n', ' ');
          return text.find("Run self-test") != std::string::npos && text.find("osr.ai.ask") != std::string::npos;
        },
        20s))
        << text;
    // The empty macro-folder field names the folder an empty setting means.
    EXPECT_NE(text.find("macros folder of the home folder"), std::string::npos) << text;
    EXPECT_EQ(text.find("app data folder"), std::string::npos) << text;
    EXPECT_NE(text.find("No self-test result is stored."), std::string::npos) << text;
    EXPECT_EQ(text.find("last run"), std::string::npos) << text;
  });
}

TEST_F(SettingsWindow, TheButtonsOpenHelpTestTheOverlayToggleTheTargetsAndRunTheSelfTest) {
  SharedState& shared = *rig_.shared();
  test::RecordingOpener opener;
  run([&](WindowDriver& d) {
    open_tab(d, kSettingsTab);
    grow(d);
    auto page = find_page(d);
    ASSERT_TRUE(page);

    // "off" chosen in the list, not saved: the overlay test sends no corner
    // marker, so the host refuses nothing and no overlay failure is logged.
    d.click(page->corner_combo.cx(), page->corner_combo.cy());
    std::optional<Outline> chosen;  // the list's entry for the current choice
    ASSERT_TRUE(test::poll_until(
        [&] {
          chosen = filled_rows(tall_shot(d), test::hex_rgb(0xCFE2FB), 60, page->corner_combo.bottom);
          return chosen.has_value();
        },
        10s));
    d.click(chosen->cx(), chosen->bottom + chosen->height() / 2 + 6);
    ASSERT_EQ(d.gui([](AppWindow& app) { return app.form_corner; }), "off");
    test::RecordingHost& host = test::process_overlay_host();
    const size_t first_call = host.calls().size();
    const auto clicked = std::chrono::steady_clock::now();
    d.click(page->overlay_button.cx(), page->overlay_button.cy());
    ASSERT_TRUE(test::poll_until([&] { return test::log_has_line(log_file_, "[info] [] overlay test done"); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - clicked, 2500ms);
    ASSERT_TRUE(host.wait_calls(first_call + 6));
    const auto methods = host.methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<ptrdiff_t>(first_call), methods.end()),
              (std::vector<std::string>{"show_display_border", "show_search_area", "show_match_marks", "show_input_cue",
                                        "hide_display_border", "hide_banner"}));
    for (const std::string& line : test::read_lines(log_file_)) {
      EXPECT_EQ(line.find("overlay: "), std::string::npos) << line;
    }
    EXPECT_EQ(settings_snapshot(shared).failsafeCorner, "top-left");

    // The test targets: shown fresh and published, hidden and removed.
    set_variable(shared, "!TEST_TARGETS", Json{{"text", "old"}});
    scroll_page(d, false);
    d.park();
    const int card_top = find_layout(tall_shot(d)).card_top;
    std::optional<Outline> toggle;
    ASSERT_TRUE(test::poll_until([&] { return (toggle = find_toggle(tall_shot(d), card_top + 2)).has_value(); }, 10s));

    // Left of the toggle, the help link in the link blue.
    const test::Box help = test::bounding_box(
        tall_shot(d), test::Box{12, card_top, toggle->left - 20, toggle->bottom + 1}, test::hex_rgb(0x1A6CE0), 30);
    ASSERT_FALSE(help.empty());
    d.click(help.cx(), help.cy());
    ASSERT_TRUE(test::poll_until([&] { return opener.calls().size() == 1; }, 10s));
    EXPECT_EQ(opener.calls()[0], std::vector<std::string>{
                                     "https://ostrel.app/go?help=desktop-app-settings&gui=desktop-app&version=2.1.41"});

    d.click(toggle->cx(), toggle->cy());
    EXPECT_TRUE(d.gui([](AppWindow& app) { return app.test_targets_shown; }));
    EXPECT_EQ(to_compact_json(get_variable(shared, "!TEST_TARGETS").value_or(Json())),
              R"({"targets":[{"hit":null,"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
              R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":""})");
    // The strip pushes the page down.
    d.park();
    const int shown_at = toggle->top;
    ASSERT_TRUE(test::poll_until([&] { return (toggle = find_toggle(tall_shot(d), shown_at + 1)).has_value(); }, 10s));
    d.click(toggle->cx(), toggle->cy());
    EXPECT_FALSE(d.gui([](AppWindow& app) { return app.test_targets_shown; }));
    EXPECT_FALSE(get_variable(shared, "!TEST_TARGETS"));

    // The self-test runs from its button and leaves its result.
    page = find_page(d);
    ASSERT_TRUE(page);
    shared.self_test.lock()->last_result.reset();
    d.click(page->selftest_button.cx(), page->selftest_button.cy());
    ASSERT_TRUE(test::poll_until([&] { return shared.self_test.lock()->running; }, 20s));
    ASSERT_TRUE(test::poll_until([&] { return !shared.self_test.lock()->running; }, 60s));
    EXPECT_TRUE(shared.self_test.copy().last_result.has_value());
    EXPECT_TRUE(test::log_has_line(log_file_, "[info] [] self-test: input lag (injecting ArrowUp into this window)"));
  });
}

}  // namespace
}  // namespace ostrel
