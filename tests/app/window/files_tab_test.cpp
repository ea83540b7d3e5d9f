/*
 * Tests the Files tab's pure helpers and its row actions. The filter, tree and hint tests call
 * functions on a fixed list of entries whose flag marks the ones kept when only desktop macros are
 * shown. RowActions writes three macros, shares one state between the test and an AppWindow, and
 * drives carry_out_row_action. It then checks the editor, the pending load, the last click, the
 * selected tab and the log.
 */
#include "window/files_tab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window/app_harness.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "shared/shared_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "window/app_window.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> names_of(const std::vector<MacroEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Calls next_filtered_macro until it returns null, with remaining carrying the position between
// calls, so the filter key is built once and matches come out in list order.
std::vector<std::string> visible(const std::vector<MacroEntry>& macros, bool show_all, const std::string& filter) {
  std::vector<std::string> names;
  std::span<const MacroEntry> remaining(macros);
  const std::u32string key = filter_key(filter);
  while (const MacroEntry* e = next_filtered_macro(remaining, show_all, key)) names.push_back(e->name);
  return names;
}

// The flag is true for the names ending in .d.js, the ones listed when show_all is false; the last
// entry tests letters outside ASCII.
const std::vector<MacroEntry> kFixture = {
    {"Demo and QA Test Scripts/x.d.js", true}, {"a.d.js", true},          {"c.js", false},
    {"sub/b.d.js", true},                      {"sub/deep/d.js", false}, {"Ünïcode/Größe.d.js", true},
};

// The filter is trimmed of spaces, tabs and newlines, lower-cased, Ü and Ï included, and matched
// anywhere in the path after the kind filter is applied.
TEST(FilesFilter, KindFilterAndTrimmedCaseFoldedText) {
  using V = std::vector<std::string>;
  struct Case {
    bool show_all;
    const char* filter;
    V names;
  } cases[] = {
      {false, "", V{"Demo and QA Test Scripts/x.d.js", "a.d.js", "sub/b.d.js", "Ünïcode/Größe.d.js"}},
      {true, "   ", V{"Demo and QA Test Scripts/x.d.js", "a.d.js", "c.js", "sub/b.d.js", "sub/deep/d.js",
                      "Ünïcode/Größe.d.js"}},
      {false, "  DEMO  ", V{"Demo and QA Test Scripts/x.d.js"}},
      {true, "\tSUB/\n", V{"sub/b.d.js", "sub/deep/d.js"}},
      {false, "SUB/", V{"sub/b.d.js"}},
      {true, "üNÏ", V{"Ünïcode/Größe.d.js"}},
      {true, "GRÖSSE", V{}},  // lower-casing, not full case folding: ß stays ß
      {true, "nothing", V{}},
  };
  for (const auto& c : cases) EXPECT_EQ(visible(kFixture, c.show_all, c.filter), c.names) << "'" << c.filter << "'";
}

// At each level, names with no further slash after the prefix are rows in list order, and the rest
// group into folders in the order their first entry appears; each folder carries the prefix and
// entries for the next call.
TEST(FilesTree, MacrosFirstThenFoldersInOrderOfFirstAppearance) {
  const MacroTreeLevel top = macro_tree_level("", kFixture);
  EXPECT_EQ(names_of(top.rows), (std::vector<std::string>{"a.d.js", "c.js"}));
  ASSERT_EQ(top.folders.size(), 3u);
  EXPECT_EQ(top.folders[0].name, "Demo and QA Test Scripts");
  EXPECT_EQ(top.folders[1].name, "sub");
  EXPECT_EQ(top.folders[2].name, "Ünïcode");

  const MacroTreeLevel sub = macro_tree_level(top.folders[1].prefix, top.folders[1].entries);
  EXPECT_EQ(top.folders[1].prefix, "sub/");
  EXPECT_EQ(names_of(sub.rows), (std::vector<std::string>{"sub/b.d.js"}));
  ASSERT_EQ(sub.folders.size(), 1u);
  EXPECT_EQ(sub.folders[0].name, "deep");
  EXPECT_EQ(sub.folders[0].prefix, "sub/deep/");
  const MacroTreeLevel deep = macro_tree_level(sub.folders[0].prefix, sub.folders[0].entries);
  EXPECT_EQ(names_of(deep.rows), (std::vector<std::string>{"sub/deep/d.js"}));
  EXPECT_TRUE(deep.folders.empty());
}

// With a count of zero the hint is the empty-folder one either way; with four macros, true gives
// the filter hint with no second line and false gives the hint about macros for this app.
TEST(FilesHints, EmptyFolderFilteredOutOrNoDesktopMacro) {
  // An empty folder says so whatever the filter.
  EXPECT_EQ(empty_list_hint(0, true).first, "No macros in this folder yet");
  EXPECT_EQ(empty_list_hint(0, false).first, "No macros in this folder yet");
  EXPECT_TRUE(empty_list_hint(0, false).second.ends_with("the list refreshes by itself."));
  EXPECT_EQ(empty_list_hint(4, true).first, "No macro matches the filter");
  EXPECT_EQ(empty_list_hint(4, true).second, "");
  // Only browser macros, and desktop macros only shown.
  EXPECT_EQ(empty_list_hint(4, false).first, "None of the 4 macros is written for this app");
  EXPECT_TRUE(empty_list_hint(4, false).second.starts_with("Name a macro <name>.d.js (d = desktop app)"));
  // The hints name the product, and the kind filter's button as it reads.
  EXPECT_NE(empty_list_hint(0, false).second.find("in the Ostrel home folder"), std::string::npos);
  EXPECT_NE(empty_list_hint(4, false).second.find("“Show all” lists the browser macros too"), std::string::npos);
}

// Writes a.d.js, b.d.js and sub/c.d.js into the macro folder, each with a comment line naming it
// and one sleep call.
class RowActions : public ::testing::Test {
 protected:
  RowActions() {
    app_.shared = state_;
    for (const char* name : {"a.d.js", "b.d.js", "sub/c.d.js"}) {
      const fs::path path = macro_path(name);
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "// " << name << "\nosr.sleep(1);\n";
    }
  }
  EditorState editor() { return state_->editor_state.copy(); }

  test::TempHome home_;
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  AppWindow app_;
};

// A first click on a row opens it and remembers the row; a second click on the same row plays it,
// forgets the click and shows the Logs tab.
TEST_F(RowActions, ClicksOpenAndASecondClickOnTheSameRowPlays) {
  carry_out_row_action(app_, {RowActionKind::Select, "a.d.js"});
  EXPECT_EQ(editor().macro_name, "a.d.js");
  ASSERT_TRUE(app_.last_click);
  EXPECT_EQ(app_.last_click->first, "a.d.js");
  EXPECT_EQ(app_.selected_tab, kFilesTab) << "the tab changes only when no second click comes";

  // A click on another row opens that one and restarts the count.
  carry_out_row_action(app_, {RowActionKind::Select, "b.d.js"});
  EXPECT_EQ(editor().macro_name, "b.d.js");
  EXPECT_EQ(app_.last_click->first, "b.d.js");
  EXPECT_FALSE(state_->engine_running.load());

  carry_out_row_action(app_, {RowActionKind::Select, "b.d.js"});
  EXPECT_FALSE(app_.last_click);
  EXPECT_EQ(app_.selected_tab, kLogsTab);
  EXPECT_EQ(state_->run.copy().name, "b.d.js");
  // Waits up to thirty seconds for the started run to end before the test goes on.
  ASSERT_TRUE(test::poll_until([&] { return !state_->engine_running.load(); }, 30s));

  // An unreadable file ends the action: nothing changes.
  app_.selected_tab = kFilesTab;
  // OpenInMacroTab on a file that does not exist leaves the editor and tab as they were; on a real
  // file it loads the file, shows the Macro tab and asks for the scroll to reset.
  carry_out_row_action(app_, {RowActionKind::OpenInMacroTab, "gone.d.js"});
  EXPECT_EQ(editor().macro_name, "b.d.js");
  EXPECT_EQ(app_.selected_tab, kFilesTab);
  carry_out_row_action(app_, {RowActionKind::OpenInMacroTab, "sub/c.d.js"});
  EXPECT_EQ(editor().macro_name, "sub/c.d.js");
  EXPECT_EQ(app_.selected_tab, kMacroTab);
  EXPECT_TRUE(app_.scroll_reset);
}

// With unsaved edits, every row action kind is parked in pending_load unchanged, the edits stay
// and nothing runs.
TEST_F(RowActions, UnsavedChangesAreNeverReplacedWithoutAsking) {
  state_->editor_state.replace(EditorState{"a.d.js", "osr.sleep(5); // edited", true});
  for (RowActionKind kind : {RowActionKind::Select, RowActionKind::Play, RowActionKind::OpenInMacroTab}) {
    app_.pending_load.reset();
    carry_out_row_action(app_, {kind, "b.d.js"});
    ASSERT_TRUE(app_.pending_load);
    EXPECT_EQ(*app_.pending_load, (RowAction{kind, "b.d.js"}));
    EXPECT_EQ(editor().macro_text, "osr.sleep(5); // edited");
    EXPECT_FALSE(state_->engine_running.load());
  }
  app_.pending_load.reset();

  // The macro that is open keeps its edits: opening it again loads nothing.
  carry_out_row_action(app_, {RowActionKind::OpenInMacroTab, "a.d.js"});
  EXPECT_FALSE(app_.pending_load);
  EXPECT_EQ(editor().macro_text, "osr.sleep(5); // edited");
  EXPECT_TRUE(editor().dirty);
  EXPECT_EQ(app_.selected_tab, kMacroTab);

  // A file of the same name from outside the macro folder ("--run") is
  // another macro: its edits are not taken for the folder's file.
  state_->editor_state.replace(EditorState{"a.d.js", "osr.sleep(6); // outside", true, home_.root() / "a.d.js"});
  carry_out_row_action(app_, {RowActionKind::OpenInMacroTab, "a.d.js"});
  ASSERT_TRUE(app_.pending_load);
  EXPECT_EQ(editor().macro_text, "osr.sleep(6); // outside");
}

// PATH points at an empty folder, so xdg-open cannot be found; the failure is expected as exactly
// one error entry in the log that names the macro.
TEST_F(RowActions, ShowInFolderThatCannotStartIsLogged) {
  test::TempDir empty;
  test::ScopedEnv env;
  env.set("PATH", empty.path().string());
  carry_out_row_action(app_, {RowActionKind::ShowInFolder, "sub/c.d.js"});
  const auto log = state_->log_entries.copy();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "error");
  EXPECT_EQ(log[0].text,
            "could not show sub/c.d.js in its folder: No such file or directory (os error 2) — xdg-open could not be "
            "started: install the xdg-utils package and a file manager");
}

}  // namespace
}  // namespace ostrel
