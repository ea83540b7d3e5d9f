// A stop while a macro types characters that the keyboard map lacks: each
// new one waits for a quiet moment before its keycode is mapped, and the
// stop ends that wait, so the run ends stopped at once; no key stays down
// and the borrowed keycodes go back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "app/runtime/runtime_fixture.h"
#include "host/input/input_rig.h"

namespace ostrel {
namespace {

class TypingStop : public test::RuntimeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.ok()); }

  bool any_key_down() {
    xcb_connection_t* c = rig_.window().connection();
    auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    EXPECT_NE(keys, nullptr);
    if (keys == nullptr) return false;
    bool down = false;
    for (uint8_t byte : keys->keys) down = down || byte != 0;
    std::free(keys);
    return down;
  }

  test::InputRig rig_;  // after the fixture's environment: its display is the session's
};

// 300 distinct CJK characters: far more than the spare keycodes, so that
// from the twentieth or so on every character waits for a map change.
std::string distinct_cjk_text() {
  std::string text;
  for (char32_t c = U'\u4e00'; c < U'\u4e00' + 300; ++c) {
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
  return text;
}

TEST_F(TypingStop, AStopEndsTypingThatWaitsForTheKeyboardMap) {
  const auto before = rig_.keymap();
  ASSERT_TRUE(start("osr.desktop.keyboard.type('" + distinct_cjk_text() + "');\nosr.log('typed');\n"));
  // Forty characters typed: the spare keycodes are all lent by then.
  ASSERT_TRUE(rig_.window().wait_input_events(80, 30000));

  const auto stopped_at = std::chrono::steady_clock::now();
  request_stop(*state_, "test");
  wait_for_end();
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(outcome(), RunOutcome::failed("stopped by the user (test)"));
  // One character's wait is 150 ms; this bound only holds on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(line_with("typed"));
  const auto end_line = last_line();
  ASSERT_TRUE(end_line);
  EXPECT_TRUE(end_line->text.starts_with("test.d.js failed: stopped by the user (test)")) << end_line->text;
  EXPECT_FALSE(any_key_down());
  EXPECT_TRUE(test::wait_until([&] { return rig_.keymap() == before; }, 10s)) << "borrowed keycodes were kept";
}

}  // namespace
}  // namespace ostrel
