// What the window shows at its default width of 460 points when names are
// long: read back from the real window's pixels with the OCR.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/window/window_rig.h"
#include "support/ocr_models.h"
#include "window/files_tab.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Box;
using test::find_layout;
using test::Shot;
using test::WindowDriver;
using test::WindowLayout;
using test::WindowRig;

const std::string kLongName = "Demo and QA Test Scripts/Desktop App (high DPI).d.js";

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of the run line card, its lines joined by spaces, once `done`
// holds for it; OSTREL_DOCS_DIR keeps a picture under `picture`.
std::string run_line_text(WindowDriver& d, const std::string& picture,
                          const std::function<bool(const std::string&)>& done) {
  std::string text;
  d.park();
  auto shot = d.wait_shot([&](const Shot& s) {
    const WindowLayout l = find_layout(s);
    if (!l.found()) return false;
    const Box card = l.run_line();
    text = test::shot_text(s, card.left, card.top, card.right, card.bottom);
    std::replace(text.begin(), text.end(), '\n', ' ');
    return done(text);
  });
  if (shot) test::keep_picture(*shot, picture);
  return text;
}

TEST(WindowFit, RunLineKeepsTheMacroNameSecondsAndStatusInView) {
  test::TestOcrModels models;
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  rig.run(nullptr, [&](WindowDriver& d) {
    std::string text = run_line_text(d, "run-line-idle.png", [](const std::string& t) { return holds(t, "Play"); });
    EXPECT_TRUE(holds(text, "Idle") && holds(text, "press Play")) << text;

    {
      auto run = shared->run.lock();
      run->name = kLongName;
      run->started_at = std::chrono::steady_clock::now() - 3200ms;
    }
    shared->status_line.replace("waiting for the dialog");
    shared->engine_running = true;
    const std::regex seconds(R"(\d+\.\d)");
    text = run_line_text(d, "run-line-running.png", [&](const std::string& t) { return holds(t, "dialog"); });
    EXPECT_TRUE(holds(text, "Running") && holds(text, "DPI).d.js")) << text;
    EXPECT_TRUE(std::regex_search(text, seconds)) << text;
    EXPECT_TRUE(holds(text, "waiting for the dialog")) << text;

    shared->engine_running = false;
    shared->run.lock()->outcome = RunOutcome::failed("the dialog never appeared");
    text = run_line_text(d, "run-line-failed.png", [&](const std::string& t) { return holds(t, "appeared"); });
    EXPECT_TRUE(holds(text, "Desktop App (high") && holds(text, "failed: the dialog never appeared")) << text;
  });
}

TEST(WindowFit, MacroHeaderKeepsTheNameAndUnsavedBesideSave) {
  test::TestOcrModels models;
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  shared->editor_state.replace(EditorState{kLongName, "osr.sleep(1);\n", true});
  rig.run([](AppWindow& app) { app.selected_tab = kMacroTab; },
          [&](WindowDriver& d) {
            d.park();
            std::string text;
            Box save;
            int unsaved = 0;
            auto shot = d.wait_shot([&](const Shot& s) {
              const WindowLayout l = find_layout(s);
              if (!l.found()) return false;
              const Box header{24, l.card_top + 8, test::kWindowWidth - 24, l.card_top + 44};
              save = test::bounding_box(s, header, test::hex_rgb(0x1A6CE0), 12);
              const Box left_of_save{header.left, header.top, save.left - 2, header.bottom};
              unsaved = test::count_near(s, left_of_save, test::hex_rgb(0xD97706), 12);
              text = test::shot_text(s, header.left, header.top, header.right, header.bottom);
              return !save.empty() && holds(text, "high DPI).d.js");
            });
            // The file name, where the whole name does not fit.
            EXPECT_TRUE(shot) << text;
            if (shot) test::keep_picture(*shot, "macro-header.png");
            // All of "● unsaved" lies left of Save: as many orange pixels as a short name leaves.
            shared->editor_state.replace(EditorState{"a.d.js", "osr.sleep(1);\n", true});
            d.park();
            int unsaved_short = 0;
            EXPECT_TRUE(d.wait_shot([&](const Shot& s) {
              const WindowLayout l = find_layout(s);
              const Box header{24, l.card_top + 8, save.left - 2, l.card_top + 44};
              unsaved_short = test::count_near(s, header, test::hex_rgb(0xD97706), 12);
              return l.found() && unsaved_short > 20 &&
                     holds(test::shot_text(s, 24, l.card_top + 8, test::kWindowWidth - 24, l.card_top + 44), "a.d.js");
            }));
            EXPECT_GT(unsaved_short, 20);
            EXPECT_GE(unsaved, unsaved_short - 4) << "\"● unsaved\" is partly under Save";
          });
}

TEST(WindowFit, DiscardQuestionStaysInsideTheWindow) {
  test::TestOcrModels models;
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  auto shared = rig.shared();
  shared->editor_state.replace(EditorState{kLongName, "osr.sleep(1);\n", true});
  rig.run(nullptr, [&](WindowDriver& d) {
    d.gui([](AppWindow& app) {
      app.pending_load = RowAction{RowActionKind::Select, "a.d.js"};
      return 0;
    });
    d.park();
    std::string text;
    EXPECT_TRUE(d.wait_shot(
        [&](const Shot& s) {
          text = test::shot_text(s, 0, 200, test::kWindowWidth, 560);
          std::replace(text.begin(), text.end(), '\n', ' ');
          if (!holds(text, "Discard unsaved changes to") || !holds(text, "d.js?")) return false;
          test::keep_picture(s, "discard-question.png");
          return true;
        },
        20s))
        << text;
  });
}

}  // namespace
}  // namespace ostrel
