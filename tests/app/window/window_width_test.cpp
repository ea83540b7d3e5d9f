// The window from its minimum width of 380 points up: what each frame drew
// where (the window records it when asked) must neither overlap nor run out
// of the window, a text cut to fit ends in an ellipsis and wrapped texts
// break between words.
// OSTREL_DOCS_DIR=folder keeps a picture of every tab at each width.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/window/window_rig.h"
#include "config/demo_macros.h"
#include "window/drawn_items.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WindowDriver;
using test::WindowRig;

constexpr int kMinimumWidth = 380;
constexpr int kMinimumHeight = 500;
constexpr int kTallHeight = 1000;
constexpr const char* kTabNames[] = {"files", "macro", "logs", "settings"};
const std::string kDemoFolder = "Demo and QA Test Scripts/Desktop App (high speed)";
const std::string kLongLeaf = "A macro whose name is far too long for one row of the list.d.js";

std::string describe(const DrawnItem& item) {
  char box[96];
  std::snprintf(box, sizeof box, " [%.1f,%.1f - %.1f,%.1f]", item.min.x, item.min.y, item.max.x, item.max.y);
  return item.part + " \"" + item.text + "\"" + box;
}

bool overlap(const DrawnItem& a, const DrawnItem& b) {
  // Half a pixel of touching edges is rounding, not overlap.
  constexpr float kSlack = 0.5f;
  return a.min.x + kSlack < b.max.x && b.min.x + kSlack < a.max.x && a.min.y + kSlack < b.max.y &&
         b.min.y + kSlack < a.max.y;
}

// What the next frame draws, once the window has drawn `setup`'s change.
std::vector<DrawnItem> drawn_after(WindowDriver& d, const std::function<void(AppWindow&)>& setup) {
  d.gui([&](AppWindow& app) {
    setup(app);
    return 0;
  });
  d.frames(3);
  return d.gui([](AppWindow& app) { return *app.drawn_items; });
}

void expect_laid_out(const std::vector<DrawnItem>& items, int width, const std::string& where) {
  EXPECT_GT(items.size(), 10u) << where;
  for (size_t i = 0; i < items.size(); ++i) {
    // A text cut to fit ends in "…": none is cut off mid-letter.
    EXPECT_FALSE(items[i].clipped) << where << ": cut off without an ellipsis: " << describe(items[i]);
    // Wrapped texts break between words; only a line of one word, too wide
    // for a line of its own, may end inside it.
    if (items[i].wraps_in_word) {
      EXPECT_EQ(items[i].text.find(' '), std::string::npos) << where << ": wraps inside a word: " << describe(items[i]);
    }
    // Everything keeps to the window's 12-point side margins.
    EXPECT_GE(items[i].min.x, 12.0f - 0.5f) << where << ": " << describe(items[i]);
    EXPECT_LE(items[i].max.x, static_cast<float>(width - 12) + 0.5f) << where << ": " << describe(items[i]);
    for (size_t j = i + 1; j < items.size(); ++j) {
      EXPECT_FALSE(overlap(items[i], items[j])) << where << ": " << describe(items[i]) << " and "
                                                << describe(items[j]);
    }
  }
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Each line of the Logs rows holds whole words of the log's messages: a row
// wraps between words. Only a line of one word may hold a piece of it, a
// word too wide for a line of its own.
void expect_log_rows_wrap_between_words(const std::vector<DrawnItem>& items, const std::vector<std::string>& log,
                                        const std::string& where) {
  std::set<std::string> known;
  for (const std::string& text : log) {
    for (std::string& word : words_of(text)) known.insert(std::move(word));
  }
  size_t lines = 0;
  for (const DrawnItem& item : items) {
    if (item.part != "log row") continue;
    ++lines;
    const std::vector<std::string> words = words_of(item.text);
    if (words.size() < 2) continue;
    for (const std::string& word : words) {
      EXPECT_TRUE(known.contains(word)) << where << ": a row wraps inside \"" << word << "\": " << describe(item);
    }
  }
  EXPECT_GT(lines, 10u) << where;
}

// Long names everywhere: the demos, a macro with a long name, long log
// lines, unsaved changes to a long-named macro and a failed run.
void fill_with_long_names(WindowRig& rig) {
  install_demo_macros();
  std::ofstream(macro_dir() / kLongLeaf) << "osr.sleep(1);\n";
  auto shared = rig.shared();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "osr.log('line " + std::to_string(i) + " of a macro long enough to scroll');\n";
  shared->editor_state.replace(EditorState{kDemoFolder + "/Play Chrome Dino Game (Wayland).d.js", text, true});
  {
    auto run = shared->run.lock();
    run->name = kDemoFolder + "/Play Chrome Dino Game (Wayland).d.js";
    run->outcome = RunOutcome::failed("Dino (Wayland): this is an X11 session, not Wayland");
  }
  append_log(*shared, "error", "a log line long enough to wrap over more than one row of the Logs tab at any width");
  // Runs' last lines, as a run ends them: names with dots in them and the
  // run time, which a row must not wrap inside.
  for (const std::string& name : std::vector<std::string>{"window.d.js", "sub/window.d.js", "Play Flappy Bird.d.js", "a.d.js",
                                 "Desktop App GUI SelfTest.d.js", kDemoFolder + "/Play Chrome Dino Game.d.js",
                                 "Desktop App ClickAccuracyRange.d.js", "tools/window.d.js"}) {
    append_log(*shared, "status", name + " completed (Runtime 0.01s)", "green");
  }
}

class WindowAtWidth : public ::testing::TestWithParam<int> {};

TEST_P(WindowAtWidth, NothingOverlapsOrRunsOut) {
  const int width = GetParam();
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  fill_with_long_names(rig);
  rig.run([](AppWindow& app) { app.drawn_items.emplace(); },
          [&](WindowDriver& d) {
            d.resize(width, test::kWindowHeight);
            for (uint8_t tab : {kFilesTab, kMacroTab, kLogsTab, kSettingsTab}) {
              const std::string where = std::to_string(width) + " points, " + kTabNames[tab];
              d.park();
              const auto items = drawn_after(d, [tab](AppWindow& app) { app.selected_tab = tab; });
              expect_laid_out(items, width, where);
              if (tab == kLogsTab) expect_log_rows_wrap_between_words(items, test::log_texts(*rig.shared()), where);
              test::keep_picture(d.shot(), "width-" + std::to_string(width) + "-" + kTabNames[tab] + ".png");
            }
            // The whole Settings page, in a window tall enough for it.
            d.resize(width, kTallHeight);
            const auto page = drawn_after(d, [](AppWindow& app) { app.selected_tab = kSettingsTab; });
            expect_laid_out(page, width, std::to_string(width) + " points, the whole settings page");
            test::keep_picture(d.shot(), "width-" + std::to_string(width) + "-settings-page.png");
            d.click(width / 2, 400, 5, 30, 20);  // the wheel, down to the page's end
            const auto end = drawn_after(d, [](AppWindow&) {});
            expect_laid_out(end, width, std::to_string(width) + " points, the settings page's end");
            test::keep_picture(d.shot(), "width-" + std::to_string(width) + "-settings-end.png");
            d.resize(width, test::kWindowHeight);
            d.park();
            // The test-target strip, with a long typed text.
            const auto strip = drawn_after(d, [](AppWindow& app) {
              app.selected_tab = kFilesTab;
              app.test_targets_shown = true;
              app.typed_text = "a typed text far longer than the strip is wide, to see where it ends";
            });
            expect_laid_out(strip, width, std::to_string(width) + " points, test targets");
            test::keep_picture(d.shot(), "width-" + std::to_string(width) + "-targets.png");
            d.gui([](AppWindow& app) {
              app.test_targets_shown = false;
              return 0;
            });
            // The flat list the filter gives, each row with its folder.
            const auto items = drawn_after(d, [](AppWindow& app) {
              app.selected_tab = kFilesTab;
              app.filter_text = "a";
            });
            expect_laid_out(items, width, std::to_string(width) + " points, filtered");
            test::keep_picture(d.shot(), "width-" + std::to_string(width) + "-filtered.png");
          });
}

INSTANTIATE_TEST_SUITE_P(FromTheMinimumUp, WindowAtWidth, ::testing::Values(kMinimumWidth, 400, 460, 640));

TEST(WindowWidth, CutNamesEndInAnEllipsis) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  fill_with_long_names(rig);
  rig.run([](AppWindow& app) { app.drawn_items.emplace(); },
          [&](WindowDriver& d) {
            // The folder beside a filtered row, at the default width.
            d.park();
            auto items = drawn_after(d, [](AppWindow& app) { app.filter_text = "flappy"; });
            test::keep_picture(d.shot(), "filter-flappy-460.png");
            std::vector<std::string> rows;
            for (const auto& item : items) {
              if (item.part == "files row") rows.push_back(item.text);
            }
            ASSERT_EQ(rows.size(), 2u) << ::testing::PrintToString(rows);
            EXPECT_EQ(rows[0], "Play Flappy Bird.d.js");
            // The folder shows as far as it fits and ends in "…".
            const std::string folder = rows[1];
            ASSERT_TRUE(folder.ends_with("…")) << folder;
            EXPECT_GT(folder.size(), 10u) << folder;
            EXPECT_TRUE(kDemoFolder.starts_with(folder.substr(0, folder.size() - std::string("…").size()))) << folder;

            // A name too long for its row, at the minimum width.
            d.resize(kMinimumWidth, test::kWindowHeight);
            items = drawn_after(d, [](AppWindow& app) { app.filter_text = "far too long"; });
            test::keep_picture(d.shot(), "filter-long-380.png");
            rows.clear();
            for (const auto& item : items) {
              if (item.part == "files row") rows.push_back(item.text);
            }
            ASSERT_EQ(rows.size(), 1u) << ::testing::PrintToString(rows);
            EXPECT_TRUE(rows[0].ends_with("…")) << rows[0];
            EXPECT_TRUE(kLongLeaf.starts_with(rows[0].substr(0, rows[0].size() - std::string("…").size())))
                << rows[0];

            // The empty macro folder field's hint, too long for the field.
            const std::string hint = "empty = macros folder of the home folder";
            for (const int width : {kMinimumWidth, 400}) {
              d.resize(width, test::kWindowHeight);
              items = drawn_after(d, [](AppWindow& app) { app.selected_tab = kSettingsTab; });
              test::keep_picture(d.shot(), "macro-folder-hint-" + std::to_string(width) + ".png");
              const auto shown = std::find_if(items.begin(), items.end(),
                                              [](const DrawnItem& item) { return item.text.starts_with("empty = "); });
              ASSERT_NE(shown, items.end()) << width;
              EXPECT_TRUE(shown->text.ends_with("…")) << width << ": " << shown->text;
              const std::string kept = shown->text.substr(0, shown->text.size() - std::string("…").size());
              EXPECT_TRUE(hint.starts_with(kept) && kept.size() > 20) << width << ": " << shown->text;
            }
          });
}

// The editor's text scrolls in the editor field alone: the area around it
// gets no scrollbar of its own beside the field's, even where the window is
// too low for many rows.
TEST(WindowWidth, TheMacroEditorHasOneVerticalScrollbar) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  fill_with_long_names(rig);
  rig.run([](AppWindow& app) { app.selected_tab = kMacroTab; },
          [&](WindowDriver& d) {
            for (auto [width, height] : {std::pair{kMinimumWidth, kMinimumHeight}, std::pair{460, 740}}) {
              d.resize(width, height);
              d.park();
              const std::vector<std::string> scrolling = d.gui([](AppWindow&) {
                std::vector<std::string> names;
                for (ImGuiWindow* window : GImGui->Windows) {
                  if (window->Active && window->ScrollbarY && std::string(window->Name).find("##macro-editor") !=
                                                                   std::string::npos) {
                    names.push_back(window->Name);
                  }
                }
                return names;
              });
              EXPECT_EQ(scrolling.size(), 1u) << width << " x " << height << ": " << ::testing::PrintToString(scrolling);
              test::keep_picture(d.shot(), "editor-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
            }
          });
}

}  // namespace
}  // namespace ostrel
