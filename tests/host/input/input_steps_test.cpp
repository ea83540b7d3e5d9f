// Step lists without a display: the text form of steps, the key-token
// grammar, the hold rewrite, the mouse and wheel parameters and the wheel
// remainder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/input_backend.h"
#include "desktop/input_action_text.h"
#include "desktop/input_actions.h"
#include "desktop/wheel_remainder.h"
#include "input/mouse_methods.h"
#include "input/text_tokens.h"
#include "support/scoped_env.h"

namespace ostrel {
namespace {

using A = InputAction;

std::string steps_text(const InputActions& actions) {
  std::string out;
  for (const auto& a : actions) {
    if (!out.empty()) out += ", ";
    out += input_action_text(a);
  }
  return out;
}

TEST(StepText, RendersEveryVariant) {
  const std::pair<InputAction, std::string> cases[] = {
      {A::MouseMove{10, -4}, "MouseMove { x: 10, y: -4 }"},
      {A::ButtonDown{MouseButton::Left}, "ButtonDown(Left)"},
      {A::ButtonUp{MouseButton::Middle}, "ButtonUp(Middle)"},
      {A::ModifierDown{Modifier::Ctrl}, "ModifierDown(Ctrl)"},
      {A::ModifierUp{Modifier::Meta}, "ModifierUp(Meta)"},
      {A::KeyTap{Key::f(5)}, "KeyTap(F(5))"},
      {A::KeyTap{Key::letter('a')}, "KeyTap(Letter(97))"},
      {A::KeyDown{Key::character(U'a')}, "KeyDown(Char('a'))"},
      {A::KeyUp{Key::named(Key::Kind::NumpadSubtract)}, "KeyUp(NumpadSubtract)"},
      {A::KeyTap{Key::digit(7)}, "KeyTap(Digit(7))"},
      {A::KeyTap{Key::character(U'\'')}, "KeyTap(Char('\\''))"},
      {A::KeyTap{Key::character(U'"')}, "KeyTap(Char('\"'))"},
      {A::KeyTap{Key::character(U'ж')}, "KeyTap(Char('ж'))"},
      {A::TypeText{"say \"hi\"\n"}, "TypeText(\"say \\\"hi\\\"\\n\")"},
      {A::TypeText{std::string("a\\b'\t\r\x01\x7f", 8) + std::string(1, '\0')},
       "TypeText(\"a\\\\b'\\t\\r\\u{1}\\u{7f}\\0\")"},
      {A::TypeText{"é€ \u0085"}, "TypeText(\"é€ \\u{85}\")"},
      {A::WheelVertical{3}, "WheelVertical(3)"},
      {A::WheelVertical{-3}, "WheelVertical(-3)"},
      {A::WheelHorizontal{std::numeric_limits<int32_t>::min()}, "WheelHorizontal(-2147483648)"},
      {A::WheelPixels{0, -120.5}, "WheelPixels { delta_x: 0.0, delta_y: -120.5 }"},
      {A::WheelPixels{100, 1e16}, "WheelPixels { delta_x: 100.0, delta_y: 1e16 }"},
      {A::SleepMs{10}, "SleepMs(10)"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(input_action_text(action), text);
}

// Typed text reads ill-formed UTF-8 as the rest of the program does: one
// U+FFFD for each ill-formed sequence, never a character it does not encode.
TEST(StepText, IllFormedTextReadsAsReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xc0\xaf" "b", "a" + r + r + "b"},                  // overlong "/"
      {"a\xe0\x80\xaf" "b", "a" + r + r + r + "b"},          // overlong "/" in three bytes
      {"a\xf0\x80\x80\xaf" "b", "a" + r + r + r + r + "b"},  // overlong "/" in four bytes
      {"a\xed\xa0\x80" "b", "a" + r + r + r + "b"},          // surrogate U+D800
      {"a\xed\xbf\xbf" "b", "a" + r + r + r + "b"},          // surrogate U+DFFF
      {"a\xf4\x90\x80\x80" "b", "a" + r + r + r + r + "b"},  // U+110000
      {"a\xf7\xbf\xbf\xbf" "b", "a" + r + r + r + r + "b"},  // U+1FFFFF
      {"a\xe2\x82" "b", "a" + r + "b"},                     // a cut sequence is one
      {"a\xff\x80" "b", "a" + r + r + "b"},                  // bytes that begin nothing
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "é€😀\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [text, typed] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(input_action_text(A::TypeText{text}), "TypeText(\"" + typed + "\")");
  }
}

TEST(StepText, WritesFloatsAsTheShortestDecimal) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},         {1.0, "1.0"},
      {0.1, "0.1"},         {-120.5, "-120.5"},     {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"},     {-2.5e17, "-2.5e17"},
      {1e-4, "0.0001"},     {2.5e-5, "2.5e-5"},     {1e-5, "1e-5"},
      {123456.789, "123456.789"}, {1.0 / 3, "0.3333333333333333"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(step_float_text(value), text) << value;
}

// The steps a send_text text gives, or its error.
std::string text_steps(std::string_view text, std::optional<bool> hold = std::nullopt) {
  auto segments = parse_key_segments(text);
  if (!segments) return "error: " + segments.error().text();
  InputActions actions = key_segment_actions(*segments);
  if (hold) apply_hold(actions, *hold);
  return steps_text(actions);
}

std::string unknown(std::string_view name, std::string_view token) {
  return "error: bad_key: unknown key '" + std::string(name) + "' in '${" + std::string(token) +
         "}' (names: KEY_A..Z, KEY_0..9, KEY_F1..15, KEY_ENTER/TAB/ESC/SPACE/HOME/END/UP/DOWN/LEFT/RIGHT/PGUP/PGDN/"
         "BKSP/DEL, KEY_COMMA/PERIOD/SEMICOLON/MINUS/PLUS/EQUALS/SLASH, KEY_NUMPAD_ADD/SUBTRACT — or one literal "
         "character as the last member, e.g. ${KEY_CTRL+-})";
}

TEST(KeyTokens, ParsesTextAndTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a$b", "TypeText(\"a$b\")"},
      {"a}b{", "TypeText(\"a}b{\")"},
      {"Hi ${KEY_ENTER}", "TypeText(\"Hi \"), KeyTap(Enter)"},
      {"${KEY_CTRL+KEY_SHIFT+s}",
       "ModifierDown(Ctrl), ModifierDown(Shift), KeyTap(Char('s')), ModifierUp(Ctrl), ModifierUp(Shift)"},
      {"${ key_ctrl + a }", "ModifierDown(Ctrl), KeyTap(Char('a')), ModifierUp(Ctrl)"},
      {"${KEY_CTRL+KEY_A}", "ModifierDown(Ctrl), KeyTap(Letter(97)), ModifierUp(Ctrl)"},
      {"${A}", "KeyTap(Char('A'))"},
      {"${a+KEY_ALT}", "ModifierDown(Alt), KeyTap(Char('a')), ModifierUp(Alt)"},
      {"${KEY_CTRL+-}", "ModifierDown(Ctrl), KeyTap(Char('-')), ModifierUp(Ctrl)"},
      {"${KEY_CTRL+$}", "ModifierDown(Ctrl), KeyTap(Char('$')), ModifierUp(Ctrl)"},
      {"${é}", "KeyTap(Char('é'))"},
      {"${KEY_F01}${KEY_F15}${KEY_F}", "KeyTap(F(1)), KeyTap(F(15)), KeyTap(Letter(102))"},
      {"${KEY_NUM7}${KEY_0}${KEY_z}", "KeyTap(Digit(7)), KeyTap(Digit(0)), KeyTap(Letter(122))"},
      {"${KEY_EQUAL}${KEY_EQUALS}${KEY_PLUS}", "KeyTap(Plus), KeyTap(Plus), KeyTap(Plus)"},
      {"${KEY_NUM_ADD}${KEY_NUMPAD_SUBTRACT}", "KeyTap(NumpadAdd), KeyTap(NumpadSubtract)"},
      {"${KEY_ARROW_UP}${KEY_PGDN}${KEY_BKSP}${KEY_ESCAPE}",
       "KeyTap(Up), KeyTap(PageDown), KeyTap(Backspace), KeyTap(Escape)"},
      {"${KEY_WIN}", "ModifierDown(Meta), ModifierUp(Meta)"},
      {"x${KEY_SHIFT}y", "TypeText(\"x\"), ModifierDown(Shift), ModifierUp(Shift), TypeText(\"y\")"},
      {"${a{b$}", unknown("A{B$", "a{b$")},
      {"a${", "error: bad_key: unterminated '${'"},
      {"${KEY_ENTER", "error: bad_key: unterminated '${'"},
      {"${KEY_CTRL+KEY_CTRL}", "error: bad_key: duplicate modifier in '${KEY_CTRL+KEY_CTRL}'"},
      {"${KEY_ALT+KEY_OPTION}", "error: bad_key: duplicate modifier in '${KEY_ALT+KEY_OPTION}'"},
      {"${KEY_WIN+KEY_META}", "error: bad_key: duplicate modifier in '${KEY_WIN+KEY_META}'"},
      {"${KEY_A+KEY_B}", "error: bad_key: more than one non-modifier key in '${KEY_A+KEY_B}'"},
      {"${KEY_A+nonsense}", "error: bad_key: more than one non-modifier key in '${KEY_A+nonsense}'"},
      {"${KEY_CTRL+foo}", unknown("FOO", "KEY_CTRL+foo")},
      {"${KEY_F0}", unknown("KEY_F0", "KEY_F0")},
      {"${KEY_F16}", unknown("KEY_F16", "KEY_F16")},
      {"${KEY_F256}", unknown("KEY_F256", "KEY_F256")},
      {"${KEY_NUM10}", unknown("KEY_NUM10", "KEY_NUM10")},
      {"${}", unknown("", "")},
      {"${ }", unknown("", " ")},
      {"${KEY_CTRL++}", unknown("", "KEY_CTRL++")},
      {"${\x01}", unknown("\x01", "\x01")},
      {"ok ${KEY_ENTER} ${KEY_BAD} ${", unknown("KEY_BAD", "KEY_BAD")},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(text_steps(text), want) << text;
}

TEST(KeyTokens, HoldPressesOrReleasesTheSameKeys) {
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"${KEY_SHIFT}", true, "ModifierDown(Shift)"},
      {"${KEY_SHIFT}", false, "ModifierUp(Shift)"},
      {"${KEY_CTRL+c}", true, "ModifierDown(Ctrl), KeyDown(Char('c'))"},
      {"${KEY_CTRL+c}", false, "KeyUp(Char('c')), ModifierUp(Ctrl)"},
      {"ab", true, ""},
      {"A", true, "KeyDown(Letter(97))"},
      {"7", false, "KeyUp(Digit(7))"},
      {"é", true, ""},
      {"x${KEY_F3}", true, "KeyDown(Letter(120)), KeyDown(F(3))"},
  };
  for (const auto& [text, hold, want] : cases) EXPECT_EQ(text_steps(text, hold), want) << text << " " << hold;
}

std::string mouse_steps(const Json& params) {
  auto actions = mouse_event_actions(params);
  return actions ? steps_text(*actions) : "error: " + actions.error().text();
}

std::string wheel_steps(const Json& params) {
  auto actions = mouse_wheel_actions(params);
  return actions ? steps_text(*actions) : "error: " + actions.error().text();
}

TEST(MouseSteps, BuildsTheStepsOfEachEventType) {
  const std::pair<Json, std::string> cases[] = {
      {{{"type", 0}, {"button", 0}, {"x", 1}, {"y", 2}}, "MouseMove { x: 1, y: 2 }"},
      {{{"type", 2.9}, {"button", 1}, {"x", 1}, {"y", 2}}, "MouseMove { x: 1, y: 2 }, ButtonUp(Right)"},
      {{{"type", -0.5}, {"button", 2}, {"x", 1}, {"y", 2}}, "MouseMove { x: 1, y: 2 }"},
      {{{"type", 4}, {"button", 2}, {"x", 0}, {"y", 0}},
       "MouseMove { x: 0, y: 0 }, ButtonDown(Middle), ButtonUp(Middle), SleepMs(10), ButtonDown(Middle), "
       "ButtonUp(Middle)"},
      {{{"type", 6}, {"button", 0}, {"x", 0}, {"y", 0}},
       "MouseMove { x: 0, y: 0 }, ModifierDown(Shift), ButtonDown(Left), ButtonUp(Left), ModifierUp(Shift)"},
      {{{"type", 7}, {"button", 0}, {"x", 0}, {"y", 0}},
       "MouseMove { x: 0, y: 0 }, ButtonDown(Left), ButtonUp(Left), ButtonDown(Left), ButtonUp(Left), "
       "ButtonDown(Left), ButtonUp(Left)"},
      {{{"type", 0}, {"button", 0}, {"x", 12.7}, {"y", -3.9}}, "MouseMove { x: 12, y: -3 }"},
      {{{"type", 0}, {"button", 0}, {"x", 4294967396LL}, {"y", 2147483648LL}},
       "MouseMove { x: 100, y: -2147483648 }"},
      {{{"type", 0}, {"button", 0}, {"x", 18446744073709551615ULL}, {"y", 1e300}}, "MouseMove { x: -1, y: -1 }"},
      {{{"type", 0}, {"x", 1}, {"y", 2}}, "error: bad_params: missing or non-numeric 'button'"},
      {{{"type", -1}, {"button", 0}, {"x", 1}, {"y", 2}}, "error: bad_params: 'type' out of range"},
      {{{"type", -1.5}, {"button", 0}, {"x", 1}, {"y", 2}}, "error: bad_params: 'type' out of range"},
      {{{"type", 8}, {"button", 0}, {"x", 1}, {"y", 2}}, "error: bad_params: unknown mouse event type 8"},
      {{{"type", 1}, {"button", -1}, {"x", 1}, {"y", 2}}, "error: bad_params: 'button' out of range"},
      {{{"type", 1}, {"button", 3}, {"x", 1}, {"y", 2}}, "error: bad_params: unknown mouse button 3"},
      {{{"type", 1}, {"button", 0}, {"x", "1"}, {"y", 2}}, "error: bad_params: missing or non-numeric 'x'"},
      {{{"type", 1}, {"button", 0}, {"x", 1}}, "error: bad_params: missing or non-numeric 'y'"},
      {Json::array({1, 2}), "error: bad_params: missing or non-numeric 'type'"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(mouse_steps(params), want) << to_compact_json(params);
}

TEST(MouseSteps, BuildsWheelSteps) {
  constexpr std::string_view kRange = "' must be a finite number between -1000000 and 1000000";
  const std::string notches = "' must be a number of notches between -10000 and 10000";
  const std::pair<Json, std::string> cases[] = {
      {{{"deltaX", 3}, {"deltaY", 0}}, "WheelVertical(3)"},
      {{{"deltaX", 0}, {"deltaY", -2.7}}, "WheelHorizontal(-2)"},
      {{{"deltaX", 1}, {"deltaY", 1}}, "WheelVertical(1), WheelHorizontal(1)"},
      {{{"deltaX", 0}, {"deltaY", 0}}, ""},
      // Whole notches reach as far as the pixel form: 10000 each way.
      {{{"deltaX", 10000}, {"deltaY", -10000.9}}, "WheelVertical(10000), WheelHorizontal(-10000)"},
      {{{"deltaX", -2147483649LL}, {"deltaY", 0}}, "error: bad_params: 'deltaX" + notches},
      {{{"deltaX", 4294967296LL}, {"deltaY", 0}}, "error: bad_params: 'deltaX" + notches},
      {{{"deltaX", 0}, {"deltaY", 10001}}, "error: bad_params: 'deltaY" + notches},
      {{{"deltaX", -10001}, {"deltaY", "x"}}, "error: bad_params: 'deltaX" + notches},
      {{{"deltaX", 0}, {"deltaY", 1e300}}, "error: bad_params: 'deltaY" + notches},
      {{{"deltaX", 0}}, "error: bad_params: missing or non-numeric 'deltaY'"},
      {Json("x"), "error: bad_params: missing or non-numeric 'deltaX'"},
      {{{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 1000000}}, "WheelPixels { delta_x: 0.0, delta_y: 1000000.0 }"},
      {{{"unit", "pixel"}, {"deltaX", -1000000}, {"deltaY", 0.5}},
       "WheelPixels { delta_x: -1000000.0, delta_y: 0.5 }"},
      {{{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 0.0}}, ""},
      {{{"unit", "pixel"}, {"deltaX", 0}, {"deltaY", 1000000.5}}, "error: bad_params: 'deltaY" + std::string(kRange)},
      {{{"unit", "pixel"}, {"deltaX", "5"}, {"deltaY", 0}}, "error: bad_params: 'deltaX" + std::string(kRange)},
      {{{"unit", "pixel"}, {"deltaY", 0}}, "error: bad_params: 'deltaX" + std::string(kRange)},
      {{{"unit", "Pixel"}, {"deltaX", 0}, {"deltaY", 1}},
       "error: bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol"},
      {{{"unit", nullptr}, {"deltaX", 0}, {"deltaY", 1}},
       "error: bad_params: wheel unit must be 'pixel' or omitted for the legacy protocol"},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(wheel_steps(params), want) << to_compact_json(params);
  EXPECT_EQ(wheel_steps({{"unit", "pixel"}, {"deltaX", std::nan("")}, {"deltaY", 0}}),
            "error: bad_params: 'deltaX" + std::string(kRange));
}

TEST(WheelRemainder, CarriesFractionsOfNotches) {
  restore_wheel_remainder({});
  auto n = wheel_pixels_to_notches(0, 150);
  EXPECT_EQ(n.y, 1);
  EXPECT_EQ(current_wheel_remainder().y, 0.5);
  n = wheel_pixels_to_notches(0, 150);
  EXPECT_EQ(n.y, 2);
  EXPECT_EQ(n.previous.y, 0.5);
  EXPECT_EQ(current_wheel_remainder().y, 0.0);
  n = wheel_pixels_to_notches(-150, 0);
  EXPECT_EQ(n.x, -1);
  EXPECT_EQ(current_wheel_remainder().x, -0.5);
  restore_wheel_remainder(n.previous);
  EXPECT_EQ(current_wheel_remainder().x, 0.0);
  n = wheel_pixels_to_notches(1e300, -1e300);
  EXPECT_EQ(n.x, std::numeric_limits<int32_t>::max());
  EXPECT_EQ(n.y, std::numeric_limits<int32_t>::min());
  restore_wheel_remainder({});
}

TEST(InputBackend, AnEmptyListTouchesNoDisplay) {
  test::ScopedEnv env;
  env.set("DISPLAY", "");
  env.set("XDG_SESSION_TYPE", "x11");
  env.unset("WAYLAND_DISPLAY");
  EXPECT_TRUE(run_input_actions({}));
  EXPECT_FALSE(run_input_actions({A::SleepMs{0}}));
}

}  // namespace
}  // namespace ostrel
