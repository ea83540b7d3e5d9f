// send_text on a real X server: what a focused client receives, in process
// and through the real program over native messaging.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stop_token>
#include <thread>

#include "backend/input_backend.h"
#include "host/files/host_caller.h"
#include "input_rig.h"
#include "platform/x11/xtest_input.h"
#include "support/manual_clock.h"
#include "support/native_client.h"
#include "support/tcp_only_xvfb.h"
#include "support/wait.h"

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
  EXPECT_TRUE(test::wait_until([&] { return rig_.keymap() == before; }, std::chrono::seconds(20)))
      << "the borrowed keycodes are given back once typing has left them alone";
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
  EXPECT_TRUE(test::wait_until([&] { return rig_.keymap() == before; }, std::chrono::seconds(20)));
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
  // Real time: no event says that none will come; the X server gets a moment
  // to deliver a stray one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(rig_.window().input_events().empty());
}

INSTANTIATE_TEST_SUITE_P(Both, Typing, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

// A display served only over TCP, as an X server in a container or on
// another machine is reached through port 6000 + N, and named ":N", as
// libxcb falls back to TCP where no local socket takes the connection.
class InputOverTcp : public ::testing::TestWithParam<Transport> {};

TEST_P(InputOverTcp, TypesClicksAndReadsThePointer) {
  std::string why;
  auto server = test::TcpOnlyXvfb::start(320, 240, {}, &why);
  ASSERT_TRUE(server) << why;
  test::ScopedEnv env;
  env.set("DISPLAY", server->display());
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  test::TestWindow::Options options;
  options.override_redirect = true;
  options.width = 320;
  options.height = 240;
  auto window = test::TestWindow::create(server->display(), options, &why);
  ASSERT_TRUE(window) << why;
  window->focus();
  HostCaller host(GetParam());
  EXPECT_EQ(host.text("send_text", {{"text", "hi"}}), "true");
  EXPECT_EQ(host.text("send_mouse_event", {{"type", 3}, {"button", 0}, {"x", 5}, {"y", 6}}), "true");
  EXPECT_EQ(host.text("get_mouse_position"), R"({"x":5,"y":6})");
  EXPECT_TRUE(window->wait_input_events(7, 10000));
  EXPECT_EQ(test::input_trace(window->input_events()), "+h -h +i -i M(5,6) B+1 B-1");
}

INSTANTIATE_TEST_SUITE_P(Both, InputOverTcp, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

// A client that gets to its keys only after the host has answered, and after
// later requests, still finds every character the keyboard map lacked; the
// map is whole again when the host ends.
TEST(TypingLateReader, EveryCharacterArrivesInFreshRuns) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  const auto before = rig.keymap();
  using P = X11InputLibrary::Press;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    test::LateReader reader(rig.display().name());
    ASSERT_TRUE(reader.ok());
    test::ManualClock clock;
    auto created = X11InputLibrary::create(clock);
    ASSERT_TRUE(created) << created.error().text();
    X11InputLibrary& lib = **created;
    ASSERT_TRUE(lib.begin_batch());
    EXPECT_TRUE(lib.type_text("Hi "));
    EXPECT_TRUE(lib.key_keysym(0xff0d, P::Click));
    EXPECT_TRUE(lib.type_text("éжü€ ß"));
    lib.end_batch();
    ASSERT_TRUE(lib.begin_batch());
    EXPECT_TRUE(lib.button(1, P::Click));
    lib.end_batch();
    ASSERT_TRUE(lib.begin_batch());
    EXPECT_TRUE(lib.type_text("ok"));
    lib.end_batch();
    EXPECT_EQ(test::key_trace(reader.read_events()),
              "+Shift_L +H -H -Shift_L +i -i +space -space +Return -Return +0xe9 -0xe9 +U+0436 -U+0436 +0xfc -0xfc "
              "+U+20AC -U+20AC +space -space +0xdf -0xdf +o -o +k -k");
    lib.give_back_all();
    EXPECT_EQ(rig.keymap(), before);
  }
}

// A client that reads the keyboard map on its first key, and hears of
// changes only from then on, finds every character of a text: the map
// changes a text needs all come before its first key, and only once the
// keys before it have had a moment.
TEST(TypingLateReader, TheMapChangesBeforeTheKeysAndAfterAQuietMoment) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  test::LateReader reader(rig.display().name());
  ASSERT_TRUE(reader.ok());
  HostReply typed = host_dispatch("send_text", {{"text", "Hi ${KEY_ENTER}éжü€ ß"}});
  ASSERT_TRUE(typed) << typed.error().text();
  reader.read_events();
  const std::string order = reader.order();
  ASSERT_NE(order.find('m'), std::string::npos) << order;
  EXPECT_EQ(order.find('m', order.find('k')), std::string::npos) << order;

  test::ManualClock clock;
  auto created = X11InputLibrary::create(clock);
  ASSERT_TRUE(created) << created.error().text();
  X11InputLibrary& lib = **created;
  ASSERT_TRUE(lib.begin_batch());
  EXPECT_TRUE(lib.type_text("ab"));
  EXPECT_EQ(clock.elapsed(), std::chrono::milliseconds(0));
  // A character of its own: those above are still lent.
  EXPECT_TRUE(lib.type_text("aøb"));
  EXPECT_EQ(clock.elapsed(), X11InputLibrary::kQuietBeforeMapping);
  EXPECT_TRUE(lib.type_text("øa"));
  EXPECT_EQ(clock.elapsed(), X11InputLibrary::kQuietBeforeMapping) << "a keycode already lent needs no change";
  lib.end_batch();
  lib.give_back_all();
}

// A host that ends gives its keycodes back first: the server keeps a
// changed map after its client has gone.
TEST(TypingLateReader, TheHostGivesItsKeycodesBackAsItEnds) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  const auto before = rig.keymap();
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  auto reply = host.call("send_text", Json{{"text", "é"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], true) << to_compact_json(*reply);
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_EQ(rig.keymap(), before);
}

// Borrowed keycodes go back once typing has left them alone for the settle
// time; the keycode of a key still held stays until its release has aged.
TEST(TypingLateReader, BorrowedKeycodesGoBackOnceLeftAlone) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  const auto before = rig.keymap();
  using P = X11InputLibrary::Press;
  using std::chrono::milliseconds;
  test::ManualClock clock;
  auto created = X11InputLibrary::create(clock);
  ASSERT_TRUE(created) << created.error().text();
  X11InputLibrary& lib = **created;
  const auto settle = X11InputLibrary::kKeymapSettle;

  ASSERT_TRUE(lib.begin_batch());
  EXPECT_TRUE(lib.type_text("é"));
  const auto typed = clock.now();
  EXPECT_TRUE(lib.key_char(U'ж', P::Down));
  lib.end_batch();
  EXPECT_EQ(lib.next_give_back(), typed + settle);

  clock.sleep_for(typed + settle - milliseconds(1) - clock.now());
  EXPECT_EQ(lib.give_back_idle(), typed + settle);
  const auto lent = rig.keymap();
  EXPECT_NE(lent, before);
  clock.sleep_for(milliseconds(1));
  EXPECT_EQ(lib.give_back_idle(), std::nullopt) << "only the held key's keycode is left";
  const auto held = rig.keymap();
  EXPECT_NE(held, lent);
  EXPECT_NE(held, before);

  ASSERT_TRUE(lib.begin_batch());
  EXPECT_TRUE(lib.key_char(U'ж', P::Up));
  lib.end_batch();
  EXPECT_EQ(lib.next_give_back(), clock.now() + settle);
  clock.sleep_for(settle);
  EXPECT_EQ(lib.give_back_idle(), std::nullopt);
  EXPECT_EQ(rig.keymap(), before);
}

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

// Bytes that are not UTF-8 type U+FFFD, never the character an overlong form
// or an out-of-range value would spell.
TEST(TypingKeys, IllFormedTextTypesReplacementCharacters) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(run_input_actions({InputAction::TypeText{"a\xc0\xaf\xf4\x90\x80\x80" "b"}}));
  std::string fffd;
  for (int i = 0; i < 6; ++i) fffd += " +U+FFFD -U+FFFD";
  EXPECT_EQ(test::key_trace(rig.settle(16)), "+a -a" + fffd + " +b -b");
}

// A stop ends a batch in its pause at once and lets go of what the batch
// held down; the steps after the pause never run.
TEST(BatchStop, AStopCutsABatchShortAndLetsGoOfItsPresses) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  using A = InputAction;
  const InputActions actions = {
      A::KeyDown{Key::character(U'q')},
      A::ButtonDown{MouseButton::Left},
      A::SleepMs{60000},
      A::KeyTap{Key::character(U'z')},
  };
  std::stop_source stop;
  auto batch = std::async(std::launch::async, [&] { return run_input_actions(actions, stop.get_token()); });
  ASSERT_TRUE(rig.window().wait_input_events(2, 10000));
  stop.request_stop();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the pause ran on";
  const Status ended = batch.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(ErrorKind::stopped)) << ended.error().text();
  EXPECT_EQ(test::input_trace(rig.settle(4)), "+q B+1 -q B-1");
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
      ASSERT_TRUE(r) << r.error().text();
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
