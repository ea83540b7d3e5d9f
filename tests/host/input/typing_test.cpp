// send_text on a real X server: what a focused client receives, in process
// and through the real program over native messaging.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "backend/input_backend.h"
#include "host/files/host_caller.h"
#include "input_rig.h"

namespace ostrel {
namespace {

using test::HostCaller;
using test::InputEvent;
using test::Transport;

std::string to_utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

class Typing : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.ok()); }
  std::string type(const Json& params) { return host_.text("send_text", params); }

  test::InputRig rig_;
  HostCaller host_{GetParam()};
};

TEST_P(Typing, TypesTextAndKeyTokens) {
  ASSERT_EQ(type({{"text", "Hi ${KEY_ENTER}"}}), "true");
  auto events = rig_.settle(10);
  EXPECT_EQ(test::key_trace(events), "+Shift_L +H -H -Shift_L +i -i +space -space +Return -Return");
  ASSERT_GE(events.size(), 2u);
  EXPECT_NE(events[1].state & XCB_MOD_MASK_SHIFT, 0) << "H arrives with Shift";
  EXPECT_EQ(events[4].state & XCB_MOD_MASK_SHIFT, 0) << "i arrives without";
}

TEST_P(Typing, PressesAComboInItsOrder) {
  ASSERT_EQ(type({{"text", "${KEY_CTRL+KEY_SHIFT+s}"}}), "true");
  auto events = rig_.settle(6);
  // Modifiers go up in the order they went down; s is read with Shift held.
  EXPECT_EQ(test::key_trace(events), "+Control_L +Shift_L +S -S -Control_L -Shift_L");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[2].state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT), XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
}

TEST_P(Typing, TypesCharactersTheKeyboardMapLacks) {
  const auto before = rig_.keymap();
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(type({{"text", "é€ж"}}), "true");
  auto events = rig_.settle(6);
  EXPECT_EQ(test::key_trace(events), "+0xe9 -0xe9 +U+20AC -U+20AC +U+0436 -U+0436");
  EXPECT_EQ(rig_.keymap(), before) << "the borrowed keycodes are given back";
}

TEST_P(Typing, LendsKeycodesAgainWhenTheTextNeedsMoreThanAreSpare) {
  // More distinct missing characters than the map has empty keycodes.
  const std::u32string letters = U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя";
  std::string text;
  std::string want;
  for (char32_t c : letters) {
    text += to_utf8(c);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s+U+%04X -U+%04X", want.empty() ? "" : " ", static_cast<unsigned>(c),
                  static_cast<unsigned>(c));
    want += buf;
  }
  const auto before = rig_.keymap();
  ASSERT_EQ(type({{"text", text}}), "true");
  EXPECT_EQ(test::key_trace(rig_.settle(letters.size() * 2)), want);
  EXPECT_EQ(rig_.keymap(), before);
}

TEST_P(Typing, HoldsAndReleasesKeys) {
  ASSERT_EQ(type({{"text", "${KEY_CTRL}x"}, {"hold", true}}), "true");
  EXPECT_EQ(test::key_trace(rig_.settle(2)), "+Control_L +x");
  rig_.window().clear_input_events();
  ASSERT_EQ(type({{"text", "${KEY_CTRL}x"}, {"hold", false}}), "true");
  EXPECT_EQ(test::key_trace(rig_.settle(2)), "-Control_L -x");
  rig_.window().clear_input_events();
  ASSERT_EQ(type({{"text", "${KEY_SHIFT}"}, {"hold", "true"}}), "true");
  EXPECT_EQ(test::key_trace(rig_.settle(2)), "+Shift_L -Shift_L") << "a string hold taps";
}

TEST_P(Typing, HeldShiftStaysDownWhileShiftedCharactersAreTyped) {
  ASSERT_EQ(type({{"text", "${KEY_SHIFT}"}, {"hold", true}}), "true");
  ASSERT_EQ(type({{"text", "A"}}), "true");
  ASSERT_EQ(type({{"text", "${KEY_SHIFT}"}, {"hold", false}}), "true");
  EXPECT_EQ(test::key_trace(rig_.settle(4)), "+Shift_L +A -A -Shift_L");
}

TEST_P(Typing, BadTokensInjectNothing) {
  EXPECT_EQ(type({{"text", "ab${KEY_CTRL+foo}"}}).substr(0, 36), "error: bad_key: unknown key 'FOO' in");
  EXPECT_EQ(type({{"text", "ab${KEY_ENTER"}}), "error: bad_key: unterminated '${'");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(rig_.window().input_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, Typing, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

// Keys that the token grammar cannot name, and control characters in text.
TEST(TypingKeys, SendsTheKeysymsOfNamedKeys) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  using A = InputAction;
  const InputActions actions = {
      A::KeyTap{Key::f(20)},
      A::KeyTap{Key::named(Key::Kind::NumpadAdd)},
      A::KeyTap{Key::named(Key::Kind::NumpadSubtract)},
      A::WheelVertical{std::numeric_limits<int32_t>::min()},
      A::TypeText{"a\tb\n"},
  };
  ASSERT_TRUE(run_input_actions(actions));
  EXPECT_EQ(test::input_trace(rig.settle(16)),
            "+F15 -F15 +Shift_L ++ -+ -Shift_L +- -- +a -a +Tab -Tab +b -b +Return -Return");
}

// Batches from two threads of one process run one after the other, never
// step by step in between.
TEST(TypingThreads, BatchesNeverInterleave) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  constexpr int kRounds = 15;
  const std::string first = "ab${KEY_TAB}cd${KEY_TAB}ef";
  const std::string second = "12${KEY_LEFT}34${KEY_LEFT}56";
  auto send = [](const std::string& text) {
    for (int i = 0; i < kRounds; ++i) {
      HostReply r = host_dispatch("send_text", {{"text", text}});
      ASSERT_TRUE(r) << r.error();
    }
  };
  std::thread a(send, first);
  std::thread b(send, second);
  a.join();
  b.join();
  auto events = rig.settle(2 * kRounds * 16);
  std::vector<std::string> presses;
  for (const auto& e : events) {
    if (e.type == InputEvent::Type::KeyPress) presses.push_back(test::keysym_name(e.keysym));
  }
  ASSERT_EQ(presses.size(), size_t{2 * kRounds * 8});
  int firsts = 0;
  for (size_t i = 0; i < presses.size(); i += 8) {
    std::string batch;
    for (size_t k = i; k < i + 8; ++k) batch += presses[k] + " ";
    if (batch == "a b Tab c d Tab e f ") {
      ++firsts;
    } else {
      EXPECT_EQ(batch, "1 2 Left 3 4 Left 5 6 ") << "at press " << i;
    }
  }
  EXPECT_EQ(firsts, kRounds);
}

}  // namespace
}  // namespace ostrel
