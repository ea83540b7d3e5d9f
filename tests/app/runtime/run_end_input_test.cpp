// Every run end lets go of the keys and buttons its macro pressed and did not
// release, as the X server sees them: a macro that fails, completes or exits
// must not leave the desktop typing capitals or dragging.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/runtime/runtime_fixture.h"
#include "host/input/input_rig.h"

namespace ostrel {
namespace {

constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kControlL = 0xffe3;
constexpr uint32_t kLetterQ = 'q';

class RunEndInput : public test::RuntimeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.ok()); }

  // Whether the server holds a key of this keysym down now.
  bool key_down(uint32_t keysym) {
    const std::vector<uint32_t> map = rig_.keymap();
    xcb_connection_t* c = rig_.window().connection();
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    EXPECT_NE(keys, nullptr);
    if (keys == nullptr || map.empty()) return false;
    const uint32_t per_code = map.back();
    const uint32_t min_code = xcb_get_setup(c)->min_keycode;
    bool down = false;
    for (size_t i = 0; i + 1 < map.size(); ++i) {
      if (map[i] != keysym) continue;
      const uint32_t code = min_code + static_cast<uint32_t>(i / per_code);
      down = down || (keys->keys[code / 8] & (1u << (code % 8))) != 0;
    }
    std::free(keys);
    return down;
  }

  // The pointer's button state as the server reports it (bit n-1 for button n).
  uint32_t buttons_down() {
    xcb_connection_t* c = rig_.window().connection();
    auto* pointer = xcb_query_pointer_reply(
        c, xcb_query_pointer(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root), nullptr);
    EXPECT_NE(pointer, nullptr);
    if (pointer == nullptr) return 0;
    const uint32_t mask = (pointer->mask >> 8) & 0x1f;
    std::free(pointer);
    return mask;
  }

  test::InputRig rig_;  // after the fixture's environment: its display is the session's
};

TEST_F(RunEndInput, EveryEndLetsGoOfWhatTheMacroHeld) {
  struct Case {
    std::string source;
    RunOutcome outcome;
    std::string pressed;  // the presses the window saw, releases left out
  };
  const Case cases[] = {
      {"osr.desktop.keyboard.down('Shift');\nthrow new Error('x');", RunOutcome::failed("line 2, column 7: x"),
       "+Shift_L"},
      {"osr.desktop.keyboard.down('q');\nosr.desktop.mouse.down(100, 100);", RunOutcome::succeeded(""), "+q B+1"},
      {"osr.desktop.keyboard.down('Control');\nosr.desktop.mouse.down(120, 120);\nosr.exit('bye');",
       RunOutcome::succeeded("bye"), "+Control_L B+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    rig_.window().clear_input_events();
    EXPECT_EQ(run(c.source), c.outcome);
    std::string pressed;
    for (const auto& e : rig_.settle(1)) {
      const std::string one = test::input_trace({e});
      if (!one.starts_with("+") && !one.starts_with("B+")) continue;
      pressed += (pressed.empty() ? "" : " ") + one;
    }
    EXPECT_EQ(pressed, c.pressed);
    EXPECT_FALSE(key_down(kShiftL));
    EXPECT_FALSE(key_down(kControlL));
    EXPECT_FALSE(key_down(kLetterQ));
    EXPECT_EQ(buttons_down(), 0u);
  }
}

}  // namespace
}  // namespace ostrel
