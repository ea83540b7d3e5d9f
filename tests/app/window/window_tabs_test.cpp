// The Files, Macro and Logs tabs of the real window, with a macro folder of
// a.d.js, c.js, sub/b.d.js, sub/deep/d.js and "Demo and QA Test Scripts/x.d.js".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/window/window_rig.h"
#include "common/file_io.h"
#include "png/png_codec.h"
#include "support/timing.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Box;
using test::file_text;
using test::keep_picture;
using test::find_layout;
using test::Shot;
using test::WindowDriver;
using test::WindowLayout;
using test::WindowRig;

const test::Rgb8 kGreen = test::hex_rgb(0x16A34A);
const test::Rgb8 kGrey = test::hex_rgb(0x6B7280);
const test::Rgb8 kDark = test::hex_rgb(0x1F2937);
const test::Rgb8 kPurple = test::hex_rgb(0x7C3AED);
const test::Rgb8 kRed = test::hex_rgb(0xCF1322);

void write_fixture() {
  write_macro("a.d.js", "osr.sleep(1);\n");
  write_macro("c.js", "console.log(1);\n");
  write_macro("sub/b.d.js", "osr.sleep(1);\n");
  write_macro("sub/deep/d.js", "console.log(2);\n");
  write_macro("Demo and QA Test Scripts/x.d.js", "osr.sleep(1);\n");
}

// The Files tab's kind filter: the tab bar's blue-grey inside the card.
Box kind_filter(const Shot& s, const WindowLayout& l) {
  return test::bounding_box(s, Box{24, l.card_top, test::kWindowWidth - 24, l.card_top + 90},
                            test::hex_rgb(0xD6E2F1), 2);
}

// One macro row as the screen shows it: where its icon starts and its colour.
struct Row {
  Box band;
  bool desktop = false;
  int icon_left() const { return band.left; }
};

// The rows of the Files list, top to bottom: green (desktop) icons and
// names, grey (browser) globes. Grey beside a green row is its folder part.
std::vector<Row> macro_rows(const Shot& s) {
  const WindowLayout l = find_layout(s);
  if (!l.found()) return {};
  const Box kinds = kind_filter(s, l);
  if (kinds.empty()) return {};
  const Box list{24, kinds.bottom + 3, test::kWindowWidth - 24, l.card_bottom - 10};
  std::vector<Row> rows;
  for (const Box& band : test::colour_bands(s, list, kGreen, 12)) rows.push_back(Row{band, true});
  for (const Box& band : test::colour_bands(s, list, kGrey, 12)) {
    bool beside_green = false;
    for (const Row& r : rows) beside_green = beside_green || (r.desktop && band.top < r.band.bottom && r.band.top < band.bottom);
    if (beside_green) continue;
    // A globe is a grey square of its own; the grey edges of a folder
    // header's letters are not.
    const auto parts = test::colour_columns(s, band, kGrey, 12);
    if (parts.empty()) continue;
    const Box& icon = parts.front();
    if (icon.right - icon.left >= 9 && icon.bottom - icon.top >= 9) rows.push_back(Row{icon, false});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.band.top < b.band.top; });
  return rows;
}

// Rows of one tree level start their icons within a few pixels (a page is
// narrower than a globe); a level deeper is indented.
bool same_level(const Row& a, const Row& b) { return std::abs(a.icon_left() - b.icon_left()) <= 3; }
bool deeper(const Row& a, const Row& b) { return b.icon_left() - a.icon_left() >= 10; }

std::vector<bool> kinds_of(const std::vector<Row>& rows) {
  std::vector<bool> kinds;
  for (const Row& r : rows) kinds.push_back(r.desktop);
  return kinds;
}

// Waits for the Files list to show rows of these kinds; answers them.
std::vector<Row> wait_for_rows(WindowDriver& d, const std::vector<bool>& kinds, Shot* shot = nullptr) {
  d.park();
  std::vector<Row> rows;
  auto s = d.wait_shot([&](const Shot& s) {
    rows = macro_rows(s);
    return kinds_of(rows) == kinds;
  });
  EXPECT_TRUE(s) << "rows seen: " << rows.size();
  if (s && shot != nullptr) *shot = *s;
  return rows;
}

TEST(FilesTab, FolderTreeAndTheFilteredList) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  write_fixture();
  rig.run(nullptr, [&](WindowDriver& d) {
    // Desktop macros only: a.d.js, then the folders' x.d.js and b.d.js.
    Shot shot;
    auto rows = wait_for_rows(d, {true, true, true}, &shot);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(deeper(rows[0], rows[1]));
    EXPECT_TRUE(same_level(rows[1], rows[2]));

    const Box kinds = kind_filter(shot, find_layout(shot));
    d.click(kinds.left + 30, kinds.cy());  // "Show all", the left segment
    EXPECT_TRUE(test::poll_until([&] { return d.gui([](AppWindow& app) { return app.show_all; }); }, 5s));
    // a.d.js and c.js, then in "Demo and QA Test Scripts" x.d.js, then in sub
    // b.d.js and in sub/deep d.js.
    rows = wait_for_rows(d, {true, false, true, true, false}, &shot);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(same_level(rows[0], rows[1]));
    EXPECT_TRUE(deeper(rows[1], rows[2]));
    EXPECT_TRUE(same_level(rows[2], rows[3]));
    EXPECT_TRUE(deeper(rows[3], rows[4]));
    keep_picture(shot, "window-files.png");

    const WindowLayout layout = find_layout(shot);
    d.click(200, layout.card_top + 10 + 14);  // the filter field
    d.type("  DEMO  ");
    EXPECT_TRUE(test::poll_until(
        [&] { return d.gui([](AppWindow& app) { return app.filter_text; }) == "  DEMO  "; }, 5s));
    // One flat row: x.d.js with its folder in grey after it.
    rows = wait_for_rows(d, {true}, &shot);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_LE(std::abs(rows[0].icon_left() - (layout.card().left + 12 + 10)), 3) << "no indent";
    const Box row{rows[0].band.right, rows[0].band.top - 4, test::kWindowWidth - 24, rows[0].band.bottom + 4};
    EXPECT_GT(test::count_near(shot, row, kGrey, 12), 10);
    keep_picture(shot, "window-files-filter.png");
  });
}

TEST(FilesTab, AClickOpensTheMacroAndTheMacroTabFollowsADoubleClickPlays) {
  // Two clicks 80 ms apart are a double click only while frames are shorter
  // than that.
  SKIP_TIMING_TEST_UNDER_TSAN();
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  write_fixture();
  auto shared = rig.shared();
  rig.run(nullptr, [&](WindowDriver& d) {
    const auto rows = wait_for_rows(d, {true, true, true});
    ASSERT_EQ(rows.size(), 3u);
    const auto editor_name = [&] { return shared->editor_state.copy().macro_name; };

    // The window sees the click after this instant, so the Macro tab may not
    // show before 450 ms from here.
    const auto before_click = std::chrono::steady_clock::now();
    d.click(150, rows[0].band.cy());
    ASSERT_TRUE(test::poll_until([&] { return editor_name() == "a.d.js"; }, 5s));
    EXPECT_EQ(d.tab(), kFilesTab) << "the macro opens at once, the tab stays for now";
    ASSERT_TRUE(test::poll_until([&] { return d.tab() == kMacroTab; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - before_click, 450ms);
    EXPECT_FALSE(d.gui([](AppWindow& app) { return app.last_click.has_value(); }));

    d.gui([](AppWindow& app) { app.selected_tab = kFilesTab; return 0; });
    wait_for_rows(d, {true, true, true});  // the list is back on the screen
    d.click(150, rows[2].band.cy(), 1, 2, 80);
    ASSERT_TRUE(test::poll_until([&] { return test::has_log_prefix(*shared, "sub/b.d.js completed"); }, 10s))
        << "tab " << int(d.tab()) << ", editor " << editor_name() << ", log "
        << testing::PrintToString(test::log_texts(*shared));
    EXPECT_EQ(editor_name(), "sub/b.d.js");
    // The double click showed the log, and the click expiry never shows the Macro tab.
    const auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until) ASSERT_EQ(d.tab(), kLogsTab);
  });
}

TEST(FilesTab, RowMenuCopiesThePathAndShowsTheFolder) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  write_fixture();
  test::RecordingOpener opener;
  rig.run(nullptr, [&](WindowDriver& d) {
    const auto rows = wait_for_rows(d, {true, true, true});
    ASSERT_EQ(rows.size(), 3u);
    const int x_row = rows[1].band.cy();  // Demo and QA Test Scripts/x.d.js

    // The menu opens under the pointer: "▶  Play here", "Open in the Macro
    // tab", a separator, "Show in folder", "Copy path".
    const auto open_menu = [&] {
      d.click(150, x_row, 3);
      std::vector<Box> entries;
      auto shot = d.wait_shot([&](const Shot& s) {
        entries = test::colour_bands(s, Box{148, x_row, 360, x_row + 160}, kDark, 10);
        return entries.size() >= 4;
      });
      EXPECT_TRUE(shot);
      entries.resize(4);
      return entries;
    };

    auto entries = open_menu();
    d.click(180, entries[3].cy());
    const std::string expected = (macro_dir() / "Demo and QA Test Scripts" / "x.d.js").string();
    EXPECT_TRUE(test::poll_until(
        [&] { return test::shell_output(d.display(), "timeout 5 xclip -o -selection clipboard") == expected; }, 10s))
        << test::shell_output(d.display(), "timeout 5 xclip -o -selection clipboard");

    entries = open_menu();
    d.click(180, entries[2].cy());
    ASSERT_TRUE(test::poll_until([&] { return opener.calls().size() == 1; }, 10s));
    EXPECT_EQ(opener.calls()[0], (std::vector<std::string>{(macro_dir() / "Demo and QA Test Scripts").string()}));
    EXPECT_FALSE(d.gui([](AppWindow& app) { return app.last_click.has_value(); }));
  });
}

TEST(MacroTab, TypingWithTabSaveAndTheDiscardQuestion) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  write_fixture();
  auto shared = rig.shared();
  rig.run(nullptr, [&](WindowDriver& d) {
    const auto rows = wait_for_rows(d, {true, true, true});
    ASSERT_EQ(rows.size(), 3u);
    d.click(150, rows[0].band.cy());
    ASSERT_TRUE(test::poll_until([&] { return d.tab() == kMacroTab; }, 5s));

    d.click(230, 400);  // into the editor
    d.key("ctrl+End");
    d.key("Tab");
    d.type("osr.log('x');");
    ASSERT_TRUE(test::poll_until(
        [&] { return shared->editor_state.copy().macro_text == "osr.sleep(1);\n\tosr.log('x');"; }, 5s))
        << shared->editor_state.copy().macro_text;
    EXPECT_TRUE(shared->editor_state.copy().dirty);
    EXPECT_EQ(d.tab(), kMacroTab) << "Tab stays in the editor";
    // Escape leaves the field and keeps what was typed.
    d.key("Escape");
    d.type("lost?");
    EXPECT_EQ(shared->editor_state.copy().macro_text, "osr.sleep(1);\n\tosr.log('x');");

    d.park();
    WindowLayout layout;
    Box header;
    const auto unsaved_mark = [&](const Shot& s) { return test::count_near(s, header, test::hex_rgb(0xD97706), 12); };
    auto shot = d.wait_shot([&](const Shot& s) {
      layout = find_layout(s);
      header = Box{24, layout.card_top + 8, test::kWindowWidth - 24, layout.card_top + 44};
      return layout.found() && unsaved_mark(s) > 5;
    });
    ASSERT_TRUE(shot) << "\"● unsaved\"";
    const Box save = test::bounding_box(*shot, header, test::hex_rgb(0x1A6CE0), 12);
    ASSERT_FALSE(save.empty());
    EXPECT_GT(save.left, 300);
    d.click(save.cx(), save.cy());
    ASSERT_TRUE(test::poll_until([&] { return test::has_log_text(*shared, "saved a.d.js"); }, 5s));
    EXPECT_EQ(file_text(macro_path("a.d.js")), "osr.sleep(1);\n\tosr.log('x');");
    EXPECT_FALSE(shared->editor_state.copy().dirty);
    d.park();
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return unsaved_mark(s) == 0; }));

    // New edits, then a click on another macro: the question, and Cancel keeps them.
    d.click(230, 400);
    d.key("ctrl+End");
    d.type(" // more");
    const std::string edited = "osr.sleep(1);\n\tosr.log('x'); // more";
    ASSERT_TRUE(test::poll_until([&] { return shared->editor_state.copy().macro_text == edited; }, 5s));
    d.click(layout.tab_x(kFilesTab), layout.tab_y());
    ASSERT_TRUE(test::poll_until([&] { return d.tab() == kFilesTab; }, 5s));

    const Box middle{24, 150, test::kWindowWidth - 24, 600};
    const auto ask = [&] {
      d.click(150, rows[2].band.cy());
      d.park();
      Box discard;
      EXPECT_TRUE(d.wait_shot([&](const Shot& s) {
        discard = test::bounding_box(s, middle, kRed, 3);
        return discard.right - discard.left >= 80;
      })) << "the discard question";
      EXPECT_TRUE(d.gui([](AppWindow& app) { return app.pending_load.has_value(); }));
      return discard;
    };
    Box discard = ask();
    d.click(discard.left - 8 - 40, discard.cy());  // Cancel, left of Discard
    EXPECT_TRUE(test::poll_until([&] { return !d.gui([](AppWindow& app) { return app.pending_load.has_value(); }); }, 5s));
    d.park();
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return test::bounding_box(s, middle, kRed, 3).empty(); }));
    EXPECT_EQ(shared->editor_state.copy().macro_name, "a.d.js");
    EXPECT_EQ(shared->editor_state.copy().macro_text, edited);
    EXPECT_TRUE(shared->editor_state.copy().dirty);

    discard = ask();
    d.click(discard.cx(), discard.cy());
    ASSERT_TRUE(test::poll_until([&] { return shared->editor_state.copy().macro_name == "sub/b.d.js"; }, 5s));
    EXPECT_FALSE(shared->editor_state.copy().dirty);
    EXPECT_EQ(file_text(macro_path("a.d.js")), "osr.sleep(1);\n\tosr.log('x');") << "the file keeps the saved text";
  });
}

// A new macro typed into the unnamed editor, with "Untitled.d.js" saved
// before (by an earlier start, whose editor was unnamed too): Save writes
// the next free name and keeps the earlier macro; the editor then carries
// that name, and the next Save writes the same file again.
TEST(MacroTab, SaveOfANewMacroTakesAFreeNameAndKeepsIt) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string earlier = "osr.log('saved before');\n";
  write_macro("Untitled.d.js", earlier);
  auto shared = rig.shared();
  rig.run(nullptr, [&](WindowDriver& d) {
    WindowLayout layout;
    ASSERT_TRUE(d.wait_shot([&](const Shot& s) { return (layout = find_layout(s)).found(); }));
    d.click(layout.tab_x(kMacroTab), layout.tab_y());
    ASSERT_TRUE(test::poll_until([&] { return d.tab() == kMacroTab; }, 5s));
    const Box header{24, layout.card_top + 8, test::kWindowWidth - 24, layout.card_top + 44};
    const auto save = [&] {
      d.park();
      Box button;
      EXPECT_TRUE(d.wait_shot([&](const Shot& s) {
        button = test::bounding_box(s, header, test::hex_rgb(0x1A6CE0), 12);
        return !button.empty() && button.left > 300;
      })) << "the Save button";
      d.click(button.cx(), button.cy());
    };
    const auto saves_logged = [&](const std::string& text) {
      const auto texts = test::log_texts(*shared);
      return std::count(texts.begin(), texts.end(), text);
    };

    d.click(230, 400);  // into the editor
    d.type("osr.log('new');");
    ASSERT_TRUE(test::poll_until([&] { return shared->editor_state.copy().macro_text == "osr.log('new');"; }, 5s));
    save();
    ASSERT_TRUE(test::poll_until([&] { return saves_logged("saved Untitled-2.d.js") == 1; }, 5s))
        << testing::PrintToString(test::log_texts(*shared));
    EXPECT_EQ(file_text(macro_path("Untitled.d.js")), earlier);
    EXPECT_EQ(file_text(macro_path("Untitled-2.d.js")), "osr.log('new');");
    EXPECT_EQ(shared->editor_state.copy().macro_name, "Untitled-2.d.js");
    EXPECT_FALSE(shared->editor_state.copy().dirty);

    d.click(230, 400);
    d.key("ctrl+End");
    d.type(" // more");
    ASSERT_TRUE(test::poll_until([&] { return shared->editor_state.copy().dirty; }, 5s));
    save();
    ASSERT_TRUE(test::poll_until([&] { return saves_logged("saved Untitled-2.d.js") == 2; }, 5s))
        << testing::PrintToString(test::log_texts(*shared));
    EXPECT_EQ(file_text(macro_path("Untitled-2.d.js")), "osr.log('new'); // more");
    EXPECT_FALSE(fs::exists(macro_path("Untitled-3.d.js")));
    EXPECT_EQ(file_text(macro_path("Untitled.d.js")), earlier);
  });
}

TEST(LogsTab, NewestRowsMcpOnlyAndClear) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  for (int i = 1; i <= 700; ++i) {
    const bool mcp = i == 50 || i == 650 || i == 660 || i == 700;
    append_log(*shared, mcp ? "mcp" : "info", "entry " + std::to_string(i));
  }
  rig.run(nullptr, [&](WindowDriver& d) {
    d.park();
    auto shot = d.wait_shot([](const Shot& s) { return find_layout(s).found(); });
    ASSERT_TRUE(shot);
    const WindowLayout layout = find_layout(*shot);
    const Box list{24, layout.card_top + 75, test::kWindowWidth - 24, layout.card_bottom - 10};
    const auto purple_rows = [&](const Shot& s) { return test::colour_bands(s, list, kPurple, 12); };

    // The tab opens at the newest row, entry 700 (an "mcp" entry), also
    // after the list was scrolled up and another tab was shown.
    const auto newest_shown = [&](const Shot& s) {
      auto rows = purple_rows(s);
      return !rows.empty() && rows.back().bottom > list.bottom - 40;
    };
    d.click(layout.tab_x(kLogsTab), layout.tab_y());
    d.park();
    EXPECT_TRUE(d.wait_shot(newest_shown));
    d.click(list.cx(), list.cy(), 4, 10, 20);  // the wheel, up
    d.park();
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return !newest_shown(s); }));
    d.click(layout.tab_x(kFilesTab), layout.tab_y());
    d.click(layout.tab_x(kLogsTab), layout.tab_y());
    d.park();
    EXPECT_TRUE(d.wait_shot(newest_shown));

    // "MCP only": of the newest 600 entries, the three "mcp" ones, on white,
    // light grey and white rows.
    const int header_y = layout.card_top + 10 + 13;
    const auto outlines = test::colour_columns(*d.wait_shot([](const Shot&) { return true; }),
                                               Box{24, header_y, test::kWindowWidth - 24, header_y + 1},
                                               test::hex_rgb(0xD9E5F2), 6, 1);
    ASSERT_GE(outlines.size(), 2u) << "the check box and Clear";
    d.click(outlines.front().left + 6, header_y);
    EXPECT_TRUE(test::poll_until([&] { return d.gui([](AppWindow& app) { return app.mcp_only; }); }, 5s));
    d.park();
    std::vector<Box> rows;
    auto only = d.wait_shot([&](const Shot& s) {
      rows = purple_rows(s);
      return rows.size() == 3;
    });
    ASSERT_TRUE(only) << rows.size() << " rows";
    const auto grey_rows = test::colour_bands(*only, Box{test::kWindowWidth - 40, list.top, test::kWindowWidth - 26,
                                                         list.bottom},
                                              test::hex_rgb(0xF4F6F9), 0, 1);
    ASSERT_EQ(grey_rows.size(), 1u);
    EXPECT_LT(grey_rows[0].top, rows[1].top);
    EXPECT_GT(grey_rows[0].bottom, rows[1].bottom);
    EXPECT_GT(grey_rows[0].top, rows[0].bottom);
    EXPECT_LT(grey_rows[0].bottom, rows[2].top);
    keep_picture(*only, "window-logs.png");

    // Clear empties the list and leaves log.txt alone.
    d.click(outlines.back().left - 20, header_y);
    ASSERT_TRUE(test::poll_until([&] { return shared->log_entries.copy().empty(); }, 5s));
    d.park();
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return purple_rows(s).empty(); }));
    const auto kept = test::read_lines(data_dir() / "log.txt");
    ASSERT_EQ(kept.size(), 700u);
    EXPECT_EQ(test::without_time(kept.front()), "[info] [] entry 1");
    append_log(*shared, "mcp", "after the clear");
    EXPECT_TRUE(d.wait_shot([&](const Shot& s) { return purple_rows(s).size() == 1; }));
    EXPECT_GT(shared->log_entries.copy().back().seq, 700u) << "the sequence keeps counting";
  });
}

}  // namespace
}  // namespace ostrel
