/*
 * Tests the editor's actions against a real shared state and window: deciding whether a text is a
 * desktop or a browser macro, opening files into the editor, and playing, stopping and saving. The
 * fixture builds a temporary home, a SharedState and an AppWindow that shares it, so actions
 * called through the window and direct reads of the state see the same data. Each test seeds the
 * editor with set_editor or by writing files into the macro folder, then calls an action. It then
 * checks the editor state, the log's last line, the extension outbox, the browser run and the
 * selected tab. Desktop runs are real and are awaited before their outcome is read.
 */
#include "window/editor_actions.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "app/window/window_rig.h"
#include "common/file_io.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "shared/shared_state.h"
#include "support/temp_home.h"
#include "window/app_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::file_text;

std::string lines(int blank_lines, const std::string& last) {
  std::string text;
  for (int i = 0; i < blank_lines; ++i) text += i % 2 == 0 ? "\n" : "// a comment\n";
  return text + last + "\n";
}

// A directive counts only within the first twenty lines and before any code; without one the name
// decides, its ending compared without regard to case, and an empty name counts as a desktop
// macro.
TEST(MacroKind, DirectiveInTheFirstTwentyLinesElseTheName) {
  struct Case {
    const char* name;
    std::string text;
    bool desktop;
  } cases[] = {
      {"Test.D.JS", "osr.sleep(1);", true},
      {"test.js", "osr.sleep(1);", false},
      {"sub/x.d.js", "osr.sleep(1);", true},
      {"", "osr.sleep(1);", true},  // a new, unnamed editor text
      {"test.js", lines(19, "'use desktop-app';"), true},   // on line 20
      {"test.js", lines(20, "'use desktop-app';"), false},  // on line 21
      {"x.d.js", "\"use browser\"\nosr.sleep(1);", false},
      {"x.d.js", "osr.sleep(1);\n'use browser';", true},  // after code it is no directive
  };
  for (const auto& c : cases) EXPECT_EQ(is_desktop_macro(c.name, c.text), c.desktop) << c.name << ": " << c.text;
}

// Members are built in declaration order, so the temporary home exists before the shared state and
// the window are made, and it is torn down after them.
class EditorActions : public ::testing::Test {
 protected:
  EditorActions() { app_.shared = state_; }

  void write_macro(const std::string& name, const std::string& text) {
    const fs::path path = macro_path(name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void set_editor(std::string name, std::string text, bool dirty = false) {
    // Replaces the whole editor state at once; members after dirty take their defaults, so tests
    // that need outside_file set it afterwards.
    state_->editor_state.replace(EditorState{std::move(name), std::move(text), dirty});
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& e : state_->log_entries.copy()) out.push_back(e.text);
    return out;
  }
  std::string last_text() const {
    auto t = texts();
    return t.empty() ? std::string() : t.back();
  }
  void wait_for_run_end() {
    // Desktop runs end in their own time; this polls engine_running for up to thirty seconds, so a
    // test reads the run's outcome only after the run has ended.
    ASSERT_TRUE(test::poll_until([&] { return !state_->engine_running.load(); }, 30s));
  }

  test::TempHome home_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  AppWindow app_;
};

// A missing file and an unreadable one both return false and leave the edited text and its dirty
// flag as they were; a good file replaces the editor, clears dirty and logs nothing.
TEST_F(EditorActions, OpenInEditorLoadsCleanOrChangesNothing) {
  write_macro("sub/a.d.js", "osr.sleep(1);\n");
  write_macro("bad.d.js", std::string("\xff\xfe", 2));
  set_editor("old.d.js", "edited", true);

  EXPECT_FALSE(open_in_editor(*state_, "missing.d.js"));
  EXPECT_FALSE(open_in_editor(*state_, "bad.d.js"));
  EXPECT_EQ(state_->editor_state.copy().macro_text, "edited");
  EXPECT_TRUE(state_->editor_state.copy().dirty);

  ASSERT_TRUE(open_in_editor(*state_, "sub/a.d.js"));
  const EditorState editor = state_->editor_state.copy();
  EXPECT_EQ(editor.macro_name, "sub/a.d.js");
  EXPECT_EQ(editor.macro_text, "osr.sleep(1);\n");
  EXPECT_FALSE(editor.dirty);
  EXPECT_TRUE(texts().empty());
}

// Each refusal logs why; the tab is checked after the last one and is expected to still be the
// Files tab.
TEST_F(EditorActions, PlayRefusalsLeaveTheTab) {
  set_editor("x.d.js", " \n\t\n");
  run_editor_macro(app_);
  EXPECT_EQ(last_text(), "nothing to run — open a macro in the Files tab");

  // A browser run counts as running, though no desktop run is active.
  set_editor("x.d.js", "osr.sleep(1);");
  state_->browser_run.replace(BrowserRun{"app-1", "b.js", 7});
  run_editor_macro(app_);
  EXPECT_EQ(last_text(), "a macro is already running");
  state_->browser_run.replace(std::nullopt);

  // A browser macro with unsaved edits is not sent, even to a connected extension.
  state_->ext_clients.replace({ExtClient{"Firefox", 7, true}});
  set_editor("b.js", "osr.sleep(1);", true);
  run_editor_macro(app_);
  EXPECT_EQ(last_text(), "b.js has unsaved changes — Save first: the browser plays the file on disk");
  EXPECT_TRUE(state_->ext_outbox.copy().empty());
  EXPECT_FALSE(browser_run_active(*state_));
  EXPECT_EQ(app_.selected_tab, kFilesTab);
}

// Without any connected client the refusal is logged, and the window still switches to the Logs
// tab.
TEST_F(EditorActions, BrowserMacroGoesToTheExtensionThatCanPlayIt) {
  set_editor("sub/b.js", "osr.sleep(1);");
  run_editor_macro(app_);
  EXPECT_TRUE(last_text().starts_with("sub/b.js is a browser macro, but no browser extension is connected — "))
      << last_text();
  EXPECT_TRUE(last_text().ends_with("Macros named <name>.d.js run in this app.")) << last_text();
  EXPECT_EQ(app_.selected_tab, kLogsTab);

  app_.selected_tab = kFilesTab;
  // Client 3 has its flag set and client 9 does not; the run and the outbox message are expected
  // to go to 3.
  state_->ext_clients.replace({ExtClient{"Chrome", 3, true}, ExtClient{"Firefox", 9, false}});
  run_editor_macro(app_);
  ASSERT_TRUE(browser_run_active(*state_));
  EXPECT_EQ(state_->browser_run.copy()->macro_name, "sub/b.js");
  EXPECT_EQ(state_->browser_run.copy()->connection_id, 3u);
  auto outbox = state_->ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].client_id, 3u);
  EXPECT_TRUE(last_text().starts_with("sub/b.js sent to the browser (Chrome)")) << last_text();
  EXPECT_EQ(app_.selected_tab, kLogsTab);
}

TEST_F(EditorActions, DesktopMacroRunsHereUnderItsNameOrEditor) {
  set_editor("", "osr.sleep(1);");
  run_editor_macro(app_);
  EXPECT_EQ(app_.selected_tab, kLogsTab);
  wait_for_run_end();
  EXPECT_EQ(state_->run.copy().name, "editor");
  EXPECT_EQ(state_->run.copy().outcome.kind, RunOutcome::Kind::Succeeded);

  // A chart that blocks runs makes the start fail: the same error, on the Logs tab.
  app_.selected_tab = kFilesTab;
  // Sets an expiry a minute ahead on the chart request, which the start is expected to treat like
  // a macro that is already running.
  state_->chart_request.lock()->expiry = std::chrono::steady_clock::now() + 60s;
  set_editor("Test.D.JS", "osr.sleep(1);");
  run_editor_macro(app_);
  EXPECT_EQ(last_text(), "a macro is already running");
  EXPECT_EQ(app_.selected_tab, kLogsTab);
}

TEST_F(EditorActions, StopAsksTheRunAndTheBrowserToStop) {
  // Without a browser run only the desktop stop is requested: the flag, its reason and a log line,
  // with nothing sent to the outbox.
  stop_button(*state_);
  EXPECT_TRUE(state_->stop_requested.load());
  EXPECT_EQ(stop_reason(*state_), "Stop button");
  EXPECT_EQ(last_text(), "Stop requested");
  EXPECT_TRUE(state_->ext_outbox.copy().empty());

  state_->browser_run.replace(BrowserRun{"app-5", "b.js", 42});
  stop_button(*state_);
  auto outbox = state_->ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].client_id, 42u);
  EXPECT_EQ(outbox[0].message, Json({{"type", "stop"}}));
  EXPECT_EQ(last_text(), "Stop sent to the browser");
  EXPECT_TRUE(browser_run_active(*state_)) << "the extension's answer ends the browser run";
}

// Saving writes the text, clears dirty, logs the saved name and rescans the folder into
// app_.macros, whose names are checked in list order.
TEST_F(EditorActions, SaveWritesTheFileAndRescans) {
  // An unnamed macro gets a name; a name with folders creates them.
  set_editor("", "osr.sleep(1);\n", true);
  save_editor_macro(app_);
  EXPECT_EQ(test::read_lines(macro_path("Untitled.d.js")), std::vector<std::string>{"osr.sleep(1);"});
  EXPECT_FALSE(state_->editor_state.copy().dirty);

  set_editor("new/deeper/t.d.js", "\tosr.sleep(2);", true);
  save_editor_macro(app_);
  EXPECT_EQ(file_text(macro_path("new/deeper/t.d.js")), "\tosr.sleep(2);");
  EXPECT_EQ(last_text(), "saved new/deeper/t.d.js");
  std::vector<std::string> names;
  for (const auto& m : app_.macros) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Untitled.d.js", "new/deeper/t.d.js"}));
  // Only the files themselves: no temporary file is left beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(macro_path("new/deeper")), fs::directory_iterator()), 1);
}

TEST_F(EditorActions, AnUnnamedMacroIsSavedUnderANameOfItsKind) {
  // Unnamed text without a directive plays here; saved, it must still play here.
  set_editor("", "osr.sleep(1);\n", true);
  EXPECT_EQ(editor_title("", "osr.sleep(1);\n"), "Untitled.d.js") << "the header names the file Save writes";
  save_editor_macro(app_);
  EXPECT_EQ(state_->editor_state.copy().macro_name, "Untitled.d.js");
  EXPECT_EQ(file_text(macro_path("Untitled.d.js")), "osr.sleep(1);\n");
  EXPECT_EQ(last_text(), "saved Untitled.d.js");
  run_editor_macro(app_);
  wait_for_run_end();
  EXPECT_EQ(state_->run.copy().name, "Untitled.d.js");
  EXPECT_EQ(state_->run.copy().outcome.kind, RunOutcome::Kind::Succeeded) << last_text();

  // A text whose directive says browser keeps the browser name.
  set_editor("", "'use browser';\nconsole.log(1);\n", true);
  EXPECT_EQ(editor_title("", "'use browser';\nconsole.log(1);\n"), "Untitled.js");
  save_editor_macro(app_);
  EXPECT_EQ(state_->editor_state.copy().macro_name, "Untitled.js");
  EXPECT_EQ(file_text(macro_path("Untitled.js")), "'use browser';\nconsole.log(1);\n");
  // editor_title picks the kind's untitled name from the directive; a given name is returned
  // unchanged even when its directive disagrees with it.
  EXPECT_EQ(editor_title("", "'use desktop-app';\nosr.sleep(1);\n"), "Untitled.d.js");
  EXPECT_EQ(editor_title("sub/x.js", "'use desktop-app';"), "sub/x.js") << "a name stays as it is";
}

// A file that "--run" loaded from elsewhere goes back where it came from; the
// macro folder's file of the same name is another macro and stays as it is.
TEST_F(EditorActions, AFileFromOutsideTheMacroFolderIsSavedWhereItCameFrom) {
  write_macro("clash.d.js", "// the folder's own macro\n");
  test::TempDir downloads;
  const fs::path opened = downloads.path() / "clash.d.js";
  std::ofstream(opened) << "osr.sleep(1);\n";
  set_editor("clash.d.js", "osr.sleep(2); // edited\n", true);
  state_->editor_state.lock()->outside_file = opened;

  save_editor_macro(app_);
  EXPECT_EQ(file_text(opened), "osr.sleep(2); // edited\n");
  EXPECT_EQ(file_text(macro_path("clash.d.js")), "// the folder's own macro\n");
  EXPECT_EQ(last_text(), "saved " + opened.string());
  EXPECT_FALSE(state_->editor_state.copy().dirty);
  EXPECT_EQ(state_->editor_state.copy().outside_file, opened);
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads.path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside it";

  // A browser macro from there: the extension would play the folder's file
  // of that name, so it is not handed over.
  state_->ext_clients.replace({ExtClient{"Firefox", 7, true}});
  set_editor("b.js", "console.log(1);\n");
  // A browser macro whose outside_file is set is refused even with a connected extension: nothing
  // goes to the outbox and no browser run starts.
  state_->editor_state.lock()->outside_file = downloads.path() / "b.js";
  run_editor_macro(app_);
  EXPECT_EQ(last_text(), "b.js is a browser macro from outside the macro folder (" + (downloads.path() / "b.js").string() +
                             ") — the browser extension plays only the macro folder's files");
  EXPECT_FALSE(browser_run_active(*state_));
  EXPECT_TRUE(state_->ext_outbox.copy().empty());
}

// A file named on the command line is the macro folder's macro when its path
// leads into the folder, ".." and links resolved, and the Files tab lists it;
// anything else is a file from outside, which keeps its own path.
TEST_F(EditorActions, AFileNamedOnTheCommandLineIsTheFoldersMacroWhereverItsPathLeadsIn) {
  test::TempDir elsewhere;
  write_macro("sub/x.d.js", "osr.sleep(1);\n");
  std::ofstream(elsewhere.path() / "real.d.js") << "osr.sleep(2);\n";
  // Three links: one inside the folder to a file outside it, one outside to the whole folder, and
  // one outside to a file in the folder.
  fs::create_symlink(elsewhere.path() / "real.d.js", macro_path("link.d.js"));
  fs::create_directory_symlink(macro_dir(), elsewhere.path() / "folder");
  fs::create_symlink(macro_path("sub/x.d.js"), elsewhere.path() / "alias.d.js");
  // A text file inside the folder that the scan leaves out of listed, as the last case expects.
  std::ofstream(macro_dir() / "notes.txt") << "osr.sleep(3);\n";
  std::vector<MacroEntry> listed;
  std::optional<WaitClock::time_point> scanned;
  // The list decides which resolved names count as folder macros, so it is scanned only after all
  // the files and links exist.
  scan_macro_folder(listed, scanned);

  struct Case {
    fs::path path;
    std::string name;
    bool in_folder;
  } cases[] = {
      {macro_dir() / "sub" / ".." / "sub" / "x.d.js", "sub/x.d.js", true},
      {elsewhere.path() / "folder" / "sub" / "x.d.js", "sub/x.d.js", true},  // through a link to the folder
      {elsewhere.path() / "alias.d.js", "sub/x.d.js", true},                 // a link to the folder's file
      {macro_path("link.d.js"), "link.d.js", true},                          // the folder's link to a file elsewhere
      {elsewhere.path() / "real.d.js", "real.d.js", false},
      {macro_dir() / "notes.txt", "notes.txt", false},  // in the folder, but no macro the tab lists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_file_in_editor(*state_, c.path, listed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, c.name);
    const EditorState editor = state_->editor_state.copy();
    EXPECT_EQ(editor.macro_name, c.name);
    EXPECT_FALSE(editor.dirty);
    EXPECT_EQ(editor_holds_macro(editor, c.name), c.in_folder);
    // An outside file is kept as the absolute form of the given path, with its links not resolved;
    // a folder macro keeps no path.
    EXPECT_EQ(editor.outside_file, c.in_folder ? fs::path() : fs::absolute(c.path));
  }

  // The folder's browser macro is the extension's to play.
  write_macro("web.js", "console.log(1);\n");
  // Rescans so that web.js is listed; unlisted, it would count as a file from outside and the
  // browser run would be refused.
  scan_macro_folder(listed, scanned);
  state_->ext_clients.replace({ExtClient{"Firefox", 7, true}});
  // A path that goes through .. back into the folder resolves to web.js, a folder macro, so it is
  // handed to the extension.
  ASSERT_TRUE(open_file_in_editor(*state_, macro_dir() / "sub" / ".." / "web.js", listed));
  run_editor_macro(app_);
  EXPECT_TRUE(browser_run_active(*state_)) << last_text();
  EXPECT_EQ(state_->ext_outbox.copy().size(), 1u);
}

// With the file size limit lowered below the size of the new text, the save must fail and report
// the error, keep the old file and the editor's edits, and remove its temporary file.
TEST_F(EditorActions, FailedSaveKeepsTheOldFileWholeAndTheEditorDirty) {
  const std::string old_text = "osr.sleep(1); // the saved version\n";
  write_macro("a.d.js", old_text);
  set_editor("a.d.js", std::string(4096, 'x'), true);

  // Files may not grow past 100 bytes while the save runs.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of
  // ending the test process.
  struct rlimit small = saved;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  save_editor_macro(app_);
  ::setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(last_text(),
            "save failed: cannot write " + macro_path("a.d.js").string() + ": File too large (os error 27)");
  EXPECT_EQ(file_text(macro_path("a.d.js")), old_text);
  EXPECT_TRUE(state_->editor_state.copy().dirty);
  EXPECT_EQ(state_->editor_state.copy().macro_text, std::string(4096, 'x'));
  EXPECT_EQ(std::distance(fs::directory_iterator(macro_dir()), fs::directory_iterator()), 1)
      << "the temporary file is removed";
}

}  // namespace
}  // namespace ostrel
