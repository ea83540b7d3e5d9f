// The error texts of the input methods, through host_dispatch and over native
// messaging, and what stays untouched when a call fails.
#include <gtest/gtest.h>

#include "backend/input_backend.h"
#include "desktop/wheel_remainder.h"
#include "host/files/host_caller.h"
#include "input_rig.h"
#include "support/native_client.h"
#include "support/temp_home.h"
#include "support/x_authority.h"

namespace ostrel {
namespace {

using test::HostCaller;
using test::Transport;

// The whole error text is compared, including the list of accepted key names.
const std::string kUnknownFoo =
    "bad_key: unknown key 'FOO' in '${KEY_CTRL+foo}' (names: KEY_A..Z, KEY_0..9, KEY_F1..15, "
    "KEY_ENTER/TAB/ESC/SPACE/HOME/END/UP/DOWN/LEFT/RIGHT/PGUP/PGDN/BKSP/DEL, "
    "KEY_COMMA/PERIOD/SEMICOLON/MINUS/PLUS/EQUALS/SLASH, KEY_NUMPAD_ADD/SUBTRACT — or one literal character as the "
    "last member, e.g. ${KEY_CTRL+-})";

// rig_ is declared before host_, so it is built first; over native messaging the program starts
// only at the first call.
class InputErrors : public ::testing::TestWithParam<Transport> {
 protected:
  test::InputRig rig_;
  HostCaller host_{GetParam()};
};

TEST_P(InputErrors, AnswersEachErrorText) {
  ASSERT_TRUE(rig_.ok());
  struct Case {
    std::string method;
    Json params;
    std::string want;
  };
  // Parameters that are not an object read as missing. type -1 is "out of range" while 8 is
  // "unknown"; x 40000 passes the parameter checks and fails only at the X11 step, as
  // input_failed.
  const Case cases[] = {
      {"send_text", Json::object(), "bad_params: missing 'text'"},
      {"send_text", {{"text", 5}}, "bad_params: missing 'text'"},
      {"send_text", Json::array({"a"}), "bad_params: missing 'text'"},
      {"send_text", {{"text", "x${"}}, "bad_key: unterminated '${'"},
      {"send_text", {{"text", "${KEY_META+KEY_CMD}"}}, "bad_key: duplicate modifier in '${KEY_META+KEY_CMD}'"},
      {"send_text", {{"text", "${a+b}"}}, "bad_key: more than one non-modifier key in '${a+b}'"},
      {"send_text", {{"text", "${KEY_CTRL+foo}"}}, kUnknownFoo},
      {"send_mouse_event", Json::array(), "bad_params: missing or non-numeric 'type'"},
      {"send_mouse_event", {{"type", -1}, {"button", 0}, {"x", 0}, {"y", 0}}, "bad_params: 'type' out of range"},
      {"send_mouse_event", {{"type", 8}, {"button", 0}, {"x", 0}, {"y", 0}},
       "bad_params: unknown mouse event type 8"},
      {"send_mouse_event", {{"type", 0}, {"x", 0}, {"y", 0}}, "bad_params: missing or non-numeric 'button'"},
      {"send_mouse_event", {{"type", 0}, {"button", -2}, {"x", 0}, {"y", 0}}, "bad_params: 'button' out of range"},
      {"send_mouse_event", {{"type", 0}, {"button", 9}, {"x", 0}, {"y", 0}}, "bad_params: unknown mouse button 9"},
      {"send_mouse_event", {{"type", 0}, {"button", 0}, {"x", nullptr}, {"y", 0}},
       "bad_params: missing or non-numeric 'x'"},
      {"send_mouse_event", {{"type", 0}, {"button", 0}, {"x", 0}}, "bad_params: missing or non-numeric 'y'"},
      {"send_mouse_event", {{"type", 0}, {"button", 0}, {"x", 40000}, {"y", 0}},
       "input_failed: MouseMove { x: 40000, y: 0 }: invalid coordinates (40000, 0): X11 positions range from "
       "-32768 to 32767"},
      {"send_mouse_wheel_event", Json("x"), "bad_params: missing or non-numeric 'deltaX'"},
      {"send_mouse_wheel_event", {{"deltaX", true}, {"deltaY", 0}}, "bad_params: missing or non-numeric 'deltaX'"},
      {"send_mouse_wheel_event", {{"deltaX", 0}}, "bad_params: missing or non-numeric 'deltaY'"},
      {"send_mouse_wheel_event", {{"deltaX", -2147483649LL}, {"deltaY", 0}},
       "bad_params: 'deltaX' must be a number of notches between -10000 and 10000"},
      {"send_mouse_wheel_event", {{"unit", "px"}, {"deltaX", 0}, {"deltaY", 0}},
       "bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol"},
      {"send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 1e7}, {"deltaY", 0}},
       "bad_params: 'deltaX' must be a finite number between -1000000 and 1000000"},
      {"send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", -1000001}},
       "bad_params: 'deltaY' must be a finite number between -1000000 and 1000000"},
  };
  for (const auto& c : cases) {
    // The parameters are printed with a failure to tell the cases apart.
    EXPECT_EQ(host_.text(c.method, c.params), "error: " + c.want) << c.method << " " << to_compact_json(c.params);
  }
  // Real time: no event says that none will come; the X server gets a moment
  // to deliver a stray one.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // No case, not even the failed 40000 move, may reach the window.
  EXPECT_TRUE(rig_.window().input_events().empty()) << test::input_trace(rig_.window().input_events());
}

TEST_P(InputErrors, StepsBeforeAFailingStepStayDone) {
  ASSERT_TRUE(rig_.ok());
  // A press left down by a failing batch is not undone.
  EXPECT_EQ(host_.text("send_mouse_event", {{"type", 1}, {"button", 0}, {"x", 30}, {"y", 40}}), "true");
  EXPECT_EQ(host_.text("send_mouse_event", {{"type", 2}, {"button", 0}, {"x", -40000}, {"y", 40}}),
            "error: input_failed: MouseMove { x: -40000, y: 40 }: invalid coordinates (-40000, 40): X11 positions "
            "range from -32768 to 32767");
  // Only the first call's move and press arrive; the failing call sends nothing of its own. Button
  // 0 arrives as X button 1.
  EXPECT_EQ(test::input_trace(rig_.settle(2)), "M(30,40) B+1");
  // The press left down can still be released normally.
  EXPECT_EQ(host_.text("send_mouse_event", {{"type", 2}, {"button", 0}, {"x", 30}, {"y", 40}}), "true");
}

TEST_P(InputErrors, WithoutAnXServer) {
  test::PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  // After this, DISPLAY is empty for what the test starts, as the error texts below show.
  display.lose_server();
  EXPECT_EQ(host_.text("get_mouse_position"),
            "error: input_failed: no X11 display for the pointer query: no X display (DISPLAY is empty)");
  EXPECT_EQ(host_.text("send_text", {{"text", "a"}}), "error: input_backend_unavailable: no X display (DISPLAY is empty)");
  // An empty text and zero wheel deltas answer true without needing the X server.
  EXPECT_EQ(host_.text("send_text", {{"text", ""}}), "true") << "an empty text touches nothing";
  EXPECT_EQ(host_.text("send_mouse_wheel_event", {{"deltaX", 0}, {"deltaY", 0}}), "true");
}

TEST_P(InputErrors, WithoutXtestOrTheScreen) {
  test::PrivateDisplay display(640, 480, {"-extension", "XTEST"});
  ASSERT_TRUE(display.ok());
  EXPECT_EQ(host_.text("send_mouse_event", {{"type", 0}, {"button", 0}, {"x", 1}, {"y", 1}}),
            "error: input_backend_unavailable: the X server has no XTEST extension");
  // Screen 3 does not exist on this server.
  display.env().set("DISPLAY", display.name() + ".3");
  // A new caller is needed because a native host already started keeps the environment it
  // inherited.
  HostCaller other(GetParam());  // started with the new DISPLAY
  EXPECT_EQ(other.text("get_mouse_position"), "error: input_failed: no X11 display for the pointer query: cannot "
                                              "connect to X display " +
                                                  display.name() + ".3: the X server has no screen 3");
}

// The tests are named by transport, through transport_name.
INSTANTIATE_TEST_SUITE_P(Both, InputErrors, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

// In-process only, since it reads the process-wide wheel remainder directly.
TEST(InputErrorsInProcess, AFailedPixelScrollKeepsTheRemainder) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  // Cleared before and after, so no other test sees this remainder.
  restore_wheel_remainder({});
  ASSERT_TRUE(host_dispatch("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 150}}));
  // The first pixel scroll succeeds and leaves y at 0.5.
  EXPECT_EQ(current_wheel_remainder().y, 0.5);
  // The process-wide instance stays connected; the scroll's own second
  // connection cannot be made.
  rig.display().lose_server();
  auto failed = host_dispatch("send_mouse_wheel_event", {{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 150}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "input_backend_unavailable: no X display (DISPLAY is empty)");
  // The failed scroll leaves the remainder as it was.
  EXPECT_EQ(current_wheel_remainder().y, 0.5);
  ASSERT_NE(failed.error().cause, nullptr);
  EXPECT_EQ(failed.error().cause->text(), "no X display (DISPLAY is empty)");
  // Whole notches go through the process-wide instance.
  EXPECT_TRUE(host_dispatch("send_mouse_wheel_event", {{"deltaX", 1}, {"deltaY", 0}}));
  // The window's record covers the whole test, so four events are awaited in all.
  EXPECT_EQ(test::input_trace(rig.settle(4)), "B+5 B-5 B+5 B-5");
  restore_wheel_remainder({});
}

// A step the X server refuses fails as input_failed naming the step; the
// library's own error is kept behind it.
TEST(InputErrorsInProcess, AFailedStepKeepsTheLibraryErrorAsItsCause) {
  test::InputRig rig;
  ASSERT_TRUE(rig.ok());
  // x -40000 is outside X11's signed 16-bit position range.
  auto failed = host_dispatch("send_mouse_event", {{"type", 0}, {"button", 0}, {"x", -40000}, {"y", 40}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrorKind::input_failed));
  ASSERT_NE(failed.error().cause, nullptr);
  EXPECT_EQ(failed.error().cause->text(), "invalid coordinates (-40000, 40): X11 positions range from -32768 to 32767");
  // The full text is the kind, then the failing step, then the cause's text.
  EXPECT_EQ(failed.error().text(), "input_failed: MouseMove { x: -40000, y: 40 }: " + failed.error().cause->text());
}

// A server that refuses the client (no cookie for it, as after sudo, over
// ssh without forwarding or from a service), and a display where no server
// answers: every method that needs the server names the display and says
// why, under its own prefix, and nothing goes to standard error, which is a
// browser's log (standard output carries nothing but the replies).
TEST(InputErrorsOverNativeMessaging, NameTheDisplayAndWhyTheServerCannotBeReached) {
  test::TempDir dir;
  const auto server_file = dir.path() / "server";
  // The server's authority file holds one 16-byte cookie; the client file below holds none, so the
  // server refuses the client.
  test::write_x_cookies(server_file, {{-1, std::string(16, '\x5a')}});
  test::ScopedEnv env;
  // The rig's own check that the server answers needs the cookie.
  env.set("XAUTHORITY", server_file.string());
  std::string why;
  auto server = test::XvfbServer::start(320, 240, 24, {"-auth", server_file.string()}, &why);
  ASSERT_TRUE(server) << why;
  const auto client_file = dir.path() / "client";
  test::write_x_cookies(client_file, {});
  env.set("XAUTHORITY", client_file.string());
  // The environment describes an X11 session with no Wayland display.
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");

  const struct {
    std::string display;
    std::string why;
  } displays[] = {
      {server->display(), "Authorization required, but no authorization protocol specified"},
      {":4790", "no X server answers at /tmp/.X11-unix/X4790 or localhost:10790"},
  };
  for (const auto& d : displays) {
    SCOPED_TRACE(d.display);
    env.set("DISPLAY", d.display);
    // A fresh program for each display, so it inherits that DISPLAY.
    test::NativeHostClient host;
    ASSERT_TRUE(host.started());
    const std::string reason = "cannot connect to X display " + d.display + ": " + d.why;
    const struct {
      std::string method;
      Json params;
      std::string want;
    } cases[] = {
        {"send_text", {{"text", "a"}}, "input_backend_unavailable: " + reason},
        {"send_mouse_event", {{"type", 0}, {"button", 0}, {"x", 1}, {"y", 1}}, "input_backend_unavailable: " + reason},
        {"get_mouse_position", Json::object(), "input_failed: no X11 display for the pointer query: " + reason},
        {"capture_desktop", Json::object(), "capture_failed: " + reason},
    };
    for (const auto& c : cases) {
      // The raw reply, so a missing error member reads as an empty message.
      const auto reply = host.call(c.method, c.params);
      ASSERT_TRUE(reply) << c.method << ": " << host.stderr_text();
      EXPECT_EQ(reply->value("error", Json::object()).value("message", ""), c.want) << to_compact_json(*reply);
    }
    // Closing its input ends the program, which must exit with 0 and write nothing to standard
    // error.
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.stderr_text(), "");
  }
}

}  // namespace
}  // namespace ostrel
