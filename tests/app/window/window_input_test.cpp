// Quick keys and clicks on the real window: xdotool sends them through XTEST
// a few milliseconds apart, far quicker than the window draws its frames, and
// every one must reach its widget in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window/window_rig.h"
#include "window/editor_actions.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Box;
using test::find_layout;
using test::Shot;
using test::WindowDriver;
using test::write_macro;
using test::WindowLayout;
using test::WindowRig;

constexpr int kSpacingsMs[] = {10, 30, 100};
// Frames slower than the input, as on a loaded machine.
constexpr auto kLoadedFrameTime = 40ms;

// Keys pressed and released `spacing_ms` apart, in one burst.
void quick_keys(WindowDriver& d, int spacing_ms, const std::string& keys) {
  EXPECT_EQ(test::run_with_display(d.display(), "xdotool key --delay " + std::to_string(spacing_ms) + " " + keys), 0)
      << keys;
}

// Waits for `read` to give `expected`; answers what it gave last.
std::string wait_for_text(const std::function<std::string()>& read, const std::string& expected) {
  std::string seen;
  test::poll_until(
      [&] {
        seen = read();
        return seen == expected;
      },
      5s);
  return seen;
}

// Bursts of BackSpace, arrows, characters and Ctrl+A, each on text that
// holds "abcdef" with the cursor at its end: every key counts, in order.
void edit_in_bursts(WindowDriver& d, const std::function<std::string()>& read) {
  const auto fresh_text = [&] {
    // Clears the text and types it afresh, at the rig's pace.
    d.key("ctrl+a");
    d.key("BackSpace");
    d.type("abcdef");
    ASSERT_EQ(wait_for_text(read, "abcdef"), "abcdef");
  };
  const struct {
    const char* keys;
    const char* result;
  } bursts[] = {
      {"BackSpace BackSpace BackSpace BackSpace", "ab"},
      {"Left Left x Right y", "abcdxeyf"},
      {"ctrl+a BackSpace", ""},
  };
  for (int spacing : kSpacingsMs) {
    for (const auto& burst : bursts) {
      fresh_text();
      quick_keys(d, spacing, burst.keys);
      EXPECT_EQ(wait_for_text(read, burst.result), burst.result) << burst.keys << ", " << spacing << " ms apart";
      d.frames(3);
      EXPECT_EQ(read(), burst.result) << "nothing arrives late";
    }
  }
}

TEST(WindowInput, QuickKeysReachTheFilterAndTheEditorInOrder) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  rig.slow_frames(kLoadedFrameTime);
  write_macro("a.d.js", "abcdef");
  auto shared = rig.shared();
  rig.run(nullptr, [&](WindowDriver& d) {
    d.park();
    auto shot = d.wait_shot([](const Shot& s) { return find_layout(s).found(); });
    ASSERT_TRUE(shot);
    const WindowLayout layout = find_layout(*shot);

    d.click(200, layout.card_top + 10 + 14);
    edit_in_bursts(d, [&] { return d.gui([](AppWindow& app) { return app.filter_text; }); });

    ASSERT_TRUE(d.gui([](AppWindow& app) { return open_in_editor(*app.shared, "a.d.js"); }));
    d.gui([](AppWindow& app) {
      app.selected_tab = kMacroTab;
      return 0;
    });
    // The filter stays the active widget until a frame without it has passed.
    d.frames(2);
    d.click(230, 400);
    edit_in_bursts(d, [&] { return shared->editor_state.copy().macro_text; });
  });
}

TEST(WindowInput, QuickClicksEachHitTheirTarget) {
  WindowRig rig;
  ASSERT_TRUE(rig.ok());
  rig.slow_frames(kLoadedFrameTime);
  auto shared = rig.shared();
  rig.run([](AppWindow& app) { app.test_targets_shown = true; },
          [&](WindowDriver& d) {
            d.park();
            const test::Rgb8 red = test::hex_rgb(0xE11D48);
            std::vector<Box> squares;
            auto shot = d.wait_shot([&](const Shot& s) {
              squares = test::colour_columns(s, Box{0, 0, test::kWindowWidth, test::kWindowHeight}, red, 0, 1);
              return squares.size() == 5;
            });
            ASSERT_TRUE(shot) << squares.size() << " red squares";

            // Each square clicked off its centre by its own offset, 10 ms apart.
            const std::pair<int, int> offsets[] = {{3, -2}, {-5, 4}, {2, 3}, {-3, -1}, {1, 2}};
            std::string command = "xdotool";
            for (size_t i = 0; i < squares.size(); ++i) {
              const Box& b = squares[i];
              const int cx = b.left + (b.right - b.left) / 2 + offsets[i].first;
              const int cy = b.top + (b.bottom - b.top) / 2 + offsets[i].second;
              command += " mousemove --window " + std::to_string(d.window()) + " " + std::to_string(cx) + " " +
                         std::to_string(cy) + " click 1 sleep 0.01";
            }
            ASSERT_EQ(test::run_with_display(d.display(), command), 0);

            std::string expected = R"({"targets":[)";
            const int sizes[] = {48, 32, 24, 16, 12};
            for (size_t i = 0; i < 5; ++i) {
              expected += std::string(i ? "," : "") + "{\"hit\":[" + std::to_string(offsets[i].first) + ".0," +
                          std::to_string(offsets[i].second) + ".0],\"size\":" + std::to_string(sizes[i]) + ".0}";
            }
            expected += R"(],"text":""})";
            const auto published = [&] {
              return to_compact_json(get_variable(*shared, "!TEST_TARGETS").value_or(Json()));
            };
            EXPECT_EQ(wait_for_text(published, expected), expected);
          });
}

}  // namespace
}  // namespace ostrel
