// Play, Stop, the tabs, the run line and the MCP link card of the real window.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/window/managed_desktop.h"
#include "app/window/window_rig.h"
#include "common/file_io.h"
#include "config/demo_macros.h"
#include "datafiles/folders.h"
#include "support/ocr_models.h"
#include "support/test_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Box;
using test::find_layout;
using test::run_line_shows;
using test::Shot;
using test::WindowDriver;
using test::WindowRig;

constexpr uint32_t kRunningFill = 0xFFFBE6, kRunningDot = 0xD97706, kRunningText = 0xAD6800;
constexpr uint32_t kDoneFill = 0xF6FFED, kDoneDot = 0x16A34A, kDoneText = 0x166534;
constexpr uint32_t kFailedFill = 0xFFF0F0, kFailedDot = 0xCF1322, kFailedText = 0xCF1322;

// ---- "--run FILE" in the real program ----

// The program started with "--run" on a macro, with a stored self-test result
// so that no self-test is due.
struct RunOptionStart {
  test::TempHome home;
  std::unique_ptr<test::XvfbServer> xvfb;
  std::unique_ptr<test::WindowManager> wm;
  std::unique_ptr<test::AppProcess> app;
  std::optional<xcb_window_t> window;
  std::unique_ptr<test::XClient> x;

  RunOptionStart(const std::string& file_name, const std::string& source) {
    std::string why;
    xvfb = test::XvfbServer::start(1920, 1080, 24, {}, &why);
    EXPECT_TRUE(xvfb) << why;
    if (!xvfb) return;
    wm = test::WindowManager::start(xvfb->display(), &why);
    fs::create_directories(home.data_folder());
    std::ofstream(home.data_folder() / "selftest.json") << R"({"capture_fps": 60.0})";
    const fs::path macro = home.root() / file_name;
    std::ofstream(macro) << source;
    app = std::make_unique<test::AppProcess>(std::vector<std::string>{"--run", macro.string()},
                                             test::AppProcess::EnvChanges{{"DISPLAY", xvfb->display()},
                                                                          {"OSR_APP_WINDOW", std::nullopt}});
    x = std::make_unique<test::XClient>(xvfb->display());
    window = x->wait_for_window(test::kAppTitle, 30s);
  }

  std::optional<Shot> wait_shot(const std::function<bool(const Shot&)>& done) {
    std::optional<Shot> good;
    test::poll_until(
        [&] {
          Shot s = x->capture(*window, 0, 0, test::kWindowWidth, test::kWindowHeight);
          if (s.width != test::kWindowWidth || !done(s)) return false;
          good = std::move(s);
          return true;
        },
        20s);
    return good;
  }

  bool log_has_prefix(const std::string& prefix) {
    for (const auto& line : test::read_lines(home.data_folder() / "log.txt")) {
      if (test::without_time(line).starts_with(prefix)) return true;
    }
    return false;
  }

  // A click at window pixels, the pointer parked over the header after it.
  void click(int x, int y) {
    EXPECT_EQ(test::run_with_display(xvfb->display(), "xdotool mousemove --window " + std::to_string(*window) +
                                                          " --sync " + std::to_string(x) + " " + std::to_string(y) +
                                                          " click 1 mousemove 300 12"),
              0);
  }

  // Shows the Macro tab; answers its header's Save button.
  std::optional<Box> show_macro_tab() {
    auto shot = wait_shot([](const Shot& s) { return find_layout(s).found(); });
    if (!shot) return std::nullopt;
    const test::WindowLayout layout = find_layout(*shot);
    const Box header = macro_header(layout);
    Box save;
    const bool shown = test::poll_until(
        [&] {
          click(layout.tab_x(kMacroTab), layout.tab_y());
          return wait_shot([&](const Shot& s) {
                   save = test::bounding_box(s, header, test::hex_rgb(0x1A6CE0), 12);
                   return !save.empty() && save.left > 300;
                 }).has_value();
        },
        60s);
    if (!shown) return std::nullopt;
    return save;
  }

  static Box macro_header(const test::WindowLayout& layout) {
    return Box{24, layout.card_top + 8, test::kWindowWidth - 24, layout.card_top + 44};
  }
};

TEST(RunOption, PlaysTheFileAndTheRunLineFollowsItToTheEnd) {
  RunOptionStart start("quick.d.js", "osr.sleep(1500);\n");
  ASSERT_TRUE(start.window) << start.app->stderr_text();
  EXPECT_TRUE(start.wait_shot([](const Shot& s) { return run_line_shows(s, kRunningFill, kRunningDot, kRunningText); }))
      << "the running state";
  EXPECT_TRUE(start.wait_shot([](const Shot& s) { return run_line_shows(s, kDoneFill, kDoneDot, kDoneText); }))
      << "\"quick.d.js completed\"";
  EXPECT_TRUE(test::poll_until(
      [&] { return start.log_has_prefix("[status] [quick.d.js] quick.d.js completed (Runtime 1."); }, 10s));
  EXPECT_TRUE(start.log_has_prefix("[status] [quick.d.js] quick.d.js started"));
  for (const auto& line : test::read_lines(start.home.data_folder() / "log.txt")) {
    EXPECT_EQ(line.find("self-test"), std::string::npos) << line;
  }
}

TEST(RunOption, AFailingMacroShowsItsFailureInRed) {
  RunOptionStart start("broken.d.js", "throw new Error('é'.repeat(200));\n");
  ASSERT_TRUE(start.window) << start.app->stderr_text();
  EXPECT_TRUE(start.wait_shot([](const Shot& s) { return run_line_shows(s, kFailedFill, kFailedDot, kFailedText); }));
  std::string message;
  for (int i = 0; i < 200; ++i) message += "é";
  EXPECT_TRUE(test::poll_until(
      [&] {
        return start.log_has_prefix("[error] [broken.d.js] broken.d.js failed: line 1, column 7: " + message +
                                    " (Runtime ");
      },
      10s));
}

// "--run" loads a file from anywhere into the editor; Save in the Macro tab
// writes it back to that file. The macro folder's file of the same name is
// another macro, which Save leaves as it is.
TEST(RunOption, SaveWritesBackToTheOpenedFileNotTheFolderMacroOfItsName) {
  RunOptionStart start("clash.d.js", "osr.log('from elsewhere');\n");
  ASSERT_TRUE(start.window) << start.app->stderr_text();
  const fs::path opened = start.home.root() / "clash.d.js";
  const std::string own = "// the macro folder's own clash.d.js\n";
  test::write_macro("clash.d.js", own);
  ASSERT_TRUE(test::poll_until([&] { return start.log_has_prefix("[status] [clash.d.js] clash.d.js completed"); }, 30s))
      << start.app->stderr_text();
  // Changed on disk since: Save puts the editor's text back.
  std::ofstream(opened) << "changed on disk\n";

  const auto save = start.show_macro_tab();
  ASSERT_TRUE(save) << "the Macro tab's Save";
  start.click(save->cx(), save->cy());

  EXPECT_TRUE(test::poll_until([&] { return start.log_has_prefix("[info] [] saved " + opened.string()); }, 20s));
  EXPECT_EQ(test::file_text(opened), "osr.log('from elsewhere');\n");
  EXPECT_EQ(test::file_text(macro_path("clash.d.js")), own);
  EXPECT_FALSE(start.log_has_prefix("[info] [] saved clash.d.js"));
}

// Closing the window through the window manager while the editor holds
// unsaved changes, as a macro runs: the window asks the discard question
// first. Cancel keeps the window, the edits and the run; Discard ends the
// program as its close button does over a clean editor: the run stopped,
// the file as it was, status 0. A window on another desktop comes to the
// desktop the user looks at for the question.
TEST(RunOption, ClosingOverUnsavedEditsAsksFirst) {
  const std::string source = "osr.log('working');\nwhile (true) osr.sleep(50);\n";
  RunOptionStart start("work.d.js", source);
  ASSERT_TRUE(start.window) << start.app->stderr_text();
  ASSERT_TRUE(test::poll_until([&] { return start.log_has_prefix("[status] [work.d.js] work.d.js started"); }, 30s));
  ASSERT_TRUE(start.show_macro_tab()) << "the Macro tab";
  start.click(230, 400);  // into the editor
  const std::string display = start.xvfb->display();
  EXPECT_EQ(test::run_with_display(display, "xdotool key ctrl+End type --delay 20 ' // edited'"), 0);
  const auto unsaved_mark = [](const Shot& s) {
    const test::WindowLayout layout = find_layout(s);
    return layout.found() &&
           test::count_near(s, RunOptionStart::macro_header(layout), test::hex_rgb(0xD97706), 12) > 5;
  };
  ASSERT_TRUE(start.wait_shot(unsaved_mark)) << "\"● unsaved\"";

  const Box middle{24, 150, test::kWindowWidth - 24, 600};
  const test::Rgb8 red = test::hex_rgb(0xCF1322);
  // Asks the window manager to close the window; answers the question's
  // Discard button.
  const auto close_and_ask = [&]() -> std::optional<Box> {
    EXPECT_EQ(test::run_with_display(display, "wmctrl -c 'Ostrel for Desktop'"), 0);
    Box discard;
    const auto asked = start.wait_shot([&](const Shot& s) {
      discard = test::bounding_box(s, middle, red, 3);
      return discard.right - discard.left >= 80 || !start.app->running();
    });
    if (!asked || !start.app->running()) return std::nullopt;
    return discard;
  };
  auto discard = close_and_ask();
  ASSERT_TRUE(discard) << "the discard question; the program ended with "
                       << start.app->wait_exit(0ms).value_or(-1);
  start.click(discard->left - 8 - 40, discard->cy());  // Cancel, left of Discard
  EXPECT_TRUE(start.wait_shot([&](const Shot& s) { return test::bounding_box(s, middle, red, 3).empty(); }));
  EXPECT_TRUE(start.wait_shot(unsaved_mark)) << "the edits stay";
  EXPECT_TRUE(start.app->running());
  EXPECT_FALSE(start.log_has_prefix("[error] [work.d.js] work.d.js failed"));

  // The current desktop is the one marked "*" in wmctrl's list.
  const auto current_desktop = [&] {
    std::istringstream desktops(test::shell_output(display, "wmctrl -d"));
    for (std::string line; std::getline(desktops, line);) {
      if (line.find(" * ") != std::string::npos) return line.substr(0, line.find(' '));
    }
    return std::string("none");
  };
  ASSERT_EQ(current_desktop(), "0");
  EXPECT_EQ(test::run_with_display(display, "wmctrl -r 'Ostrel for Desktop' -t 2"), 0);
  discard = close_and_ask();
  ASSERT_TRUE(discard) << "the discard question, from another desktop";
  EXPECT_EQ(current_desktop(), "0") << "the window came to the user, not the user to the window";
  start.click(discard->cx(), discard->cy());
  EXPECT_EQ(start.app->wait_exit(60s), 0) << start.app->stderr_text();
  EXPECT_TRUE(start.log_has_prefix("[error] [work.d.js] work.d.js failed: stopped by the user (the app is closing)"));
  EXPECT_EQ(test::file_text(start.home.root() / "work.d.js"), source);
}

// The macro logs a text and searches for it, and for a text shown nowhere:
// neither search finds the window's own rows (its Logs row, the run line's
// status naming the searched text), while a word of the window is found.
// With a name this short, the run line's status wraps right before the
// searched text, which then stands on a row of its own.
TEST(RunOption, TextSearchesSkipTheWindowsEchoesOfTheSearchedText) {
  test::TestOcrModels models;
  RunOptionStart start(
      "e.d.js",
      "osr.log('ZQXJ MARKER 4242');\n"
      "function count(text, seconds) {\n"
      "  return osr.ocr.findTexts(text, {scope: 'desktop', required: false, timeout: seconds}).length;\n"
      "}\n"
      "// Found once the OCR models have loaded and the Logs tab shows.\n"
      "var clear = count('Clear', 60);\n"
      "osr.log('found ' + [clear, count('ZQXJ MARKER 4242', 2), count('QWERTY NOWHERE', 2)]);\n");
  ASSERT_TRUE(start.window) << start.app->stderr_text();
  ASSERT_TRUE(test::poll_until([&] { return start.log_has_prefix("[echo] [e.d.js] found "); }, 120s));
  EXPECT_FALSE(start.log_has_prefix("[echo] [e.d.js] found 0,")) << "the Logs tab's Clear";
  EXPECT_TRUE(start.log_has_prefix("[echo] [e.d.js] found 1,0,0"));
}

// The demo for Wayland, played as the program installs it into a fresh macro
// folder, on an X11 desktop: it must say so instead of typing the game's
// address into whatever has the focus. A window of the test's own holds the
// keyboard meanwhile, so any key the run sends would reach it.
TEST(RunOption, TheWaylandDinoDemoOnX11SaysSoAndTypesNothing) {
  test::TempHome home;
  test::store_selftest_result(home);
  test::ManagedDesktop desktop = test::start_managed_desktop();
  ASSERT_TRUE(desktop.wm);
  const std::string display = desktop.xvfb->display();
  std::string why;
  test::TestWindow::Options options;
  options.title = "keyboard watcher";
  auto watcher = test::TestWindow::create(display, options, &why);
  ASSERT_TRUE(watcher) << why;
  auto* grab = xcb_grab_keyboard_reply(
      watcher->connection(),
      xcb_grab_keyboard(watcher->connection(), 1, watcher->id(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                        XCB_GRAB_MODE_ASYNC),
      nullptr);
  ASSERT_TRUE(grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(grab);

  const std::string name = "Play Chrome Dino Game (Wayland).d.js";
  const fs::path demo = demo_macro_dir() / name;
  ASSERT_FALSE(fs::exists(demo));
  test::AppProcess app({"--run", demo.string()}, {{"DISPLAY", display},
                                                  {"XDG_SESSION_TYPE", "x11"},
                                                  {"WAYLAND_DISPLAY", std::nullopt},
                                                  {"OSR_APP_WINDOW", std::nullopt}});
  const fs::path log = home.data_folder() / "log.txt";
  // A demo in the macro folder runs under its name there, as from the Files tab.
  const std::string run_name = "Demo and QA Test Scripts/Desktop App (high speed)/" + name;
  const std::string failed = "[error] [" + run_name + "] " + run_name + " failed: ";
  const std::string said = "Dino (Wayland): this is an X11 session, not Wayland — play \"Play Chrome Dino Game.d.js\" "
                           "instead: it finds the browser and brings it to the front itself (Runtime ";
  std::string line;
  EXPECT_TRUE(test::poll_until(
      [&] {
        for (const auto& l : test::read_lines(log)) {
          if (test::without_time(l).starts_with(failed)) line = test::without_time(l);
        }
        return !line.empty();
      },
      60s))
      << app.stderr_text();
  EXPECT_NE(line.find(said), std::string::npos) << line;
  EXPECT_TRUE(test::log_has_line(log, "[info] [] 7 demo macro(s) written to " + demo_macro_dir().string()));

  // Nothing was typed; a key that is sent reaches the watcher.
  for (const auto& event : watcher->input_events()) {
    EXPECT_NE(event.type, test::TestWindow::InputEvent::Type::KeyPress) << "keycode " << int(event.detail);
  }
  EXPECT_EQ(test::run_with_display(display, "xdotool key a"), 0);
  EXPECT_TRUE(watcher->wait_input_events(1));
}

// ---- Play, Stop, the tabs and "log ›" ----

// The Play button: the blue of the bottom row, left of the help links.
Box play_button(const Shot& s, const test::WindowLayout& l) {
  return test::bounding_box(s, Box{12, l.card_bottom, 200, l.run_line_top}, test::hex_rgb(0x1A6CE0), 3);
}

TEST(RunControls, PlayStopTabsAndTheLogLink) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  rig.run(
      [](AppWindow& app) { app.shared->editor_state.replace(EditorState{"busy.d.js", "while (true) {}\n", false}); },
      [&](WindowDriver& d) {
        auto first = d.wait_shot([](const Shot& s) { return run_line_shows(s, 0xFFFFFF, 0x6B7280, 0x1F2937); });
        ASSERT_TRUE(first) << "idle at start";
        const test::WindowLayout layout = find_layout(*first);
        const Box play = play_button(*first, layout);
        ASSERT_FALSE(play.empty());
        EXPECT_GE(play.right - play.left, 88);
        EXPECT_GE(play.bottom - play.top, 32);

        d.click(play.cx(), play.cy());
        ASSERT_TRUE(test::poll_until([&] { return shared->engine_running.load(); }, 10s));
        EXPECT_EQ(d.tab(), kLogsTab);
        d.park();
        auto running = d.wait_shot([](const Shot& s) { return run_line_shows(s, kRunningFill, kRunningDot, kRunningText); });
        ASSERT_TRUE(running);
        // Stop: red while a run is active, right of Play.
        const Box stop = test::bounding_box(*running, Box{play.right, play.top, 300, play.bottom},
                                            test::hex_rgb(0xCF1322), 3);
        ASSERT_FALSE(stop.empty());
        EXPECT_GE(stop.right - stop.left, 80);

        // Play is disabled while the macro runs.
        d.click(play.cx(), play.cy());
        d.frames(3);
        EXPECT_FALSE(test::has_log_text(*shared, "a macro is already running"));

        d.click(stop.cx(), stop.cy());
        ASSERT_TRUE(test::poll_until([&] { return !shared->engine_running.load(); }, 10s));
        EXPECT_TRUE(test::has_log_text(*shared, "Stop requested"));
        EXPECT_TRUE(test::has_log_prefix(*shared, "busy.d.js failed: stopped by the user (Stop button) (Runtime "));
        d.park();
        EXPECT_TRUE(d.wait_shot([](const Shot& s) { return run_line_shows(s, kFailedFill, kFailedDot, kFailedText); }));

        for (uint8_t tab : {kFilesTab, kMacroTab, kSettingsTab, kLogsTab, kFilesTab}) {
          d.click(layout.tab_x(tab), layout.tab_y());
          EXPECT_TRUE(test::poll_until([&] { return d.tab() == tab; }, 5s)) << int(tab);
        }

        // "log ›" (blue) shows on the other tabs and leads to the log.
        d.park();
        const auto link_shown = [&](const Shot& s) {
          return !test::bounding_box(s, layout.run_line(), test::hex_rgb(0x1A6CE0), 3).empty();
        };
        auto on_files = d.wait_shot(link_shown);
        ASSERT_TRUE(on_files);
        const Box link = test::bounding_box(*on_files, layout.run_line(), test::hex_rgb(0x1A6CE0), 3);
        EXPECT_GT(link.left, 300) << "at the right end, left of the MCP status";
        d.click(link.cx(), link.cy());
        EXPECT_TRUE(test::poll_until([&] { return d.tab() == kLogsTab; }, 5s));
        d.park();
        EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return !link_shown(s); })) << "no link on the Logs tab";
      });
}

TEST(RunControls, HelpLinksOpenTheirTopicInTheBrowser) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  test::RecordingOpener opener;
  rig.run(nullptr, [&](WindowDriver& d) {
    auto shot = d.wait_shot([](const Shot& s) { return find_layout(s).found(); });
    ASSERT_TRUE(shot);
    const test::WindowLayout layout = find_layout(*shot);
    const Box play = play_button(*shot, layout);
    ASSERT_FALSE(play.empty());
    // Right of Stop, the links read Help · Ostrel · Forum · Github.
    const auto links = test::colour_columns(*shot, Box{260, play.top, test::kWindowWidth - 12, play.bottom},
                                            test::hex_rgb(0x1A6CE0), 30, 9);
    ASSERT_EQ(links.size(), 4u);
    EXPECT_GE(links.back().right, test::kWindowWidth - 14) << "at the row's right end";
    d.click(links.front().cx(), links.front().cy());
    d.click(links.back().cx(), links.back().cy());
    ASSERT_TRUE(test::poll_until([&] { return opener.calls().size() == 2; }, 10s));
    std::vector<std::string> urls;
    for (const auto& call : opener.calls()) {
      ASSERT_EQ(call.size(), 1u);
      urls.push_back(call[0]);
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "https://ostrel.app/go?help=desktop-app-settings&gui=desktop-app&version=2.1.41",
                        "https://ostrel.app/go?help=github&gui=desktop-app&version=2.1.41"}));
  });
}

TEST(RunControls, McpLinkCardAndItsStopButton) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  shared->mcp_status.replace("connected as Claude (bridge 1.2, client 3)");
  shared->mcp_label.replace("Claude Desktop");
  const Box header_area{0, 0, test::kWindowWidth, 120};
  rig.run(nullptr, [&](WindowDriver& d) {
    // The card, in the lighter purple while no tool call runs, and "MCP:
    // Claude" at the run line's right end in the link's purple.
    const auto mcp_in_run_line = [](const Shot& s) {
      const test::WindowLayout layout = find_layout(s);
      return layout.found() && test::count_near(s, layout.run_line(), test::hex_rgb(0x5B4BC4), 12) > 10;
    };
    auto shot = d.wait_shot([&](const Shot& s) {
      return !test::bounding_box(s, header_area, test::hex_rgb(0x7A6FD0), 2).empty() && mcp_in_run_line(s);
    });
    ASSERT_TRUE(shot);
    const Box card = test::bounding_box(*shot, header_area, test::hex_rgb(0x7A6FD0), 2);
    EXPECT_EQ(card.left, 12);
    EXPECT_EQ(card.right, test::kWindowWidth - 12);

    shared->mcp_calls.lock()->calls.push_back(ActiveToolCall{1, "desktop.click"});
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) {
      return test::count_near(s, card, test::hex_rgb(0x5B4BC4), 2) > (card.right - card.left) * 10;
    })) << "the darker purple while a tool call runs";
    shared->mcp_calls.lock()->calls.clear();

    // STOP sits at the card's right end, inside its 12-point margin.
    d.click(card.right - 12 - 26, card.top + 7 + 11);
    ASSERT_TRUE(test::poll_until([&] { return !shared->settings.copy().mcpBridgeEnabled; }, 5s));
    EXPECT_TRUE(shared->stop_requested.load());
    EXPECT_TRUE(test::has_log_text(*shared, "Stop requested"));
    EXPECT_FALSE(d.gui([](AppWindow& app) { return app.form_mcp_enabled; }));
    auto saved = read_file_string(resolve_home_dir() / "settings.json");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find("\"mcpBridgeEnabled\": false"), std::string::npos) << *saved;
  });
}

}  // namespace
}  // namespace ostrel
