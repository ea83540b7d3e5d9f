// A text search that a macro played from the window makes skips the window's
// own rows that show the searched text (a Logs row, the run line, the
// editor's lines), and only where the window itself shows them: a window
// laid over them, or seen once the window is minimised, is searched in full.
// On a desktop that openbox manages and on a bare X server.

#include <gtest/gtest.h>

#include "app/window/window_rig.h"
#include "ocr/ocr_models.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/test_window.h"
#include "window/editor_actions.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::WindowDriver;
using test::WindowRig;

// Each step waits for the test's go, then counts what a search for the word
// finds where the window stands at the start; the source shows in the editor
// meanwhile.
constexpr const char* kStepsMacro = R"(osr.log('PELICAN on a row of the log');
var area = osr.getVar('!APP_WINDOW');
function count(text) {
  return osr.ocr.findTexts(text, {scope: 'desktop', required: false, timeout: 1, area: area}).length;
}
function step(name) {
  osr.setVar('STEP', name);
  while (osr.getVar('GO', '') !== name) osr.sleep(20);
  osr.setVar(name, count('PELICAN'));
}
['LOGS', 'EDITOR', 'COVER', 'HIDDEN'].forEach(step);
)";

// Lines of the word laid over the window, one every this many pixels.
constexpr int kCoverLines = 12;
constexpr int kCoverLineStep = 58;

class SearchEchoWindow : public ::testing::TestWithParam<bool> {
 protected:
  bool managed() const { return GetParam(); }

  static std::optional<Json> variable(SharedState& shared, const std::string& key) {
    auto vars = shared.variables.lock();
    auto it = vars->find(key);
    if (it == vars->end()) return std::nullopt;
    return it->second;
  }

  // Lets the macro's step run once it waits for it, after `prepare`, and
  // answers what its search found.
  static std::optional<int> run_step(WindowDriver& d, const std::string& name, const std::function<void()>& prepare) {
    SharedState& shared = d.shared();
    if (!test::poll_until([&] { return variable(shared, "STEP") == Json(name); }, 60s)) {
      ADD_FAILURE() << "the macro did not reach step " << name << ": " << testing::PrintToString(test::log_texts(shared));
      return std::nullopt;
    }
    prepare();
    d.frames(3);
    shared.variables.lock()->insert_or_assign("GO", Json(name));
    std::optional<Json> found;
    test::poll_until([&] { return (found = variable(shared, name)).has_value(); }, 60s);
    if (!found || !found->is_number_integer()) {
      ADD_FAILURE() << "step " << name << " told nothing: " << testing::PrintToString(test::log_texts(shared));
      return std::nullopt;
    }
    return found->get<int>();
  }
};

TEST_P(SearchEchoWindow, SkipsOnlyTheRowsTheWindowItselfShows) {
  test::TestOcrModels models;
  ASSERT_TRUE(access_ocr_engine());
  auto painter = test::TextPainter::open();
  ASSERT_TRUE(painter);
  WindowRig rig(managed());
  ASSERT_TRUE(rig.ok());
  rig.run(
      [](AppWindow& app) { app.shared->editor_state.replace(EditorState{"echo.d.js", kStepsMacro, false}); },
      [&](WindowDriver& d) {
        d.gui([](AppWindow& app) {
          run_editor_macro(app);
          return 0;
        });
        // The Logs tab (where Play leads) shows the macro's own line and the
        // wait's, the run line the wait's status: none is found.
        EXPECT_EQ(run_step(d, "LOGS", [] {}), 0);
        // The editor shows the macro's source.
        EXPECT_EQ(run_step(d, "EDITOR", [&] { d.gui([](AppWindow& app) { return app.selected_tab = kMacroTab; }); }),
                  0);

        // A window over the whole of the program's, with lines of the word
        // where the program shows its Logs rows and its run line.
        std::unique_ptr<test::TestWindow> cover;
        const auto lay_cover = [&] {
          d.gui([](AppWindow& app) { return app.selected_tab = kLogsTab; });
          const auto app_at = d.x().geometry(d.window());
          ASSERT_TRUE(app_at);
          test::TestWindow::Options options;
          options.x = std::max(0, app_at->x - 40);
          options.y = std::max(0, app_at->y - 60);
          options.width = app_at->width + 80;
          options.height = app_at->height + 120;
          options.background = test::Rgb{255, 255, 255};
          options.title = "cover";
          std::string why;
          cover = test::TestWindow::create(d.display(), options, &why);
          ASSERT_TRUE(cover) << why;
          const auto cover_at = d.x().geometry(cover->id());
          ASSERT_TRUE(cover_at);
          ASSERT_LE(cover_at->x, app_at->x);
          ASSERT_LE(cover_at->y, app_at->y);
          ASSERT_GE(cover_at->x + cover_at->width, app_at->x + app_at->width);
          ASSERT_GE(cover_at->y + cover_at->height, app_at->y + app_at->height);
          RgbImage page(static_cast<uint32_t>(cover_at->width), static_cast<uint32_t>(cover_at->height));
          test::fill_image_rect(page, 0, 0, cover_at->width, cover_at->height, test::Rgb{255, 255, 255});
          for (int i = 0; i < kCoverLines; ++i) {
            painter->draw(page, app_at->x - cover_at->x + 20, app_at->y - cover_at->y + 12 + kCoverLineStep * i,
                          "searching for PELICAN now", 16, test::Rgb{30, 30, 30});
          }
          test::paint_image(*cover, 0, 0, page);
        };
        EXPECT_EQ(run_step(d, "COVER", lay_cover), kCoverLines);

        // The program's window raised over that one, then hidden: minimised
        // by the window manager, unmapped without one.
        const auto hide_window = [&] {
          const std::string id = std::to_string(d.window());
          if (managed()) {
            ASSERT_EQ(test::run_with_display(d.display(), "xdotool windowactivate --sync " + id), 0);
            ASSERT_EQ(test::run_with_display(d.display(), "xdotool windowminimize --sync " + id), 0);
          } else {
            ASSERT_EQ(test::run_with_display(d.display(), "xdotool windowraise " + id), 0);
            ASSERT_EQ(test::run_with_display(d.display(), "xdotool windowunmap --sync " + id), 0);
          }
          // A busy window manager may minimise it after xdotool has stopped waiting.
          ASSERT_TRUE(test::poll_until([&] { return !d.x().viewable(d.window()); }, 30s));
          ASSERT_TRUE(cover->wait_exposed(2));
          cover->redraw();
        };
        EXPECT_EQ(run_step(d, "HIDDEN", hide_window), kCoverLines);

        // Back, so that the window closes as a user closes it.
        const std::string id = std::to_string(d.window());
        EXPECT_EQ(test::run_with_display(d.display(), managed() ? "xdotool windowactivate --sync " + id
                                                                : "xdotool windowmap --sync " + id),
                  0);
        EXPECT_TRUE(test::poll_until([&] { return !d.shared().engine_running.load(); }, 30s));
      });
}

INSTANTIATE_TEST_SUITE_P(Desktops, SearchEchoWindow, ::testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Openbox" : "NoWindowManager";
                         });

}  // namespace
}  // namespace ostrel
