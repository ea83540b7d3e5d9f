#include "desktop/input_action_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "common/overloaded.h"
#include "common/text.h"

namespace ostrel {
namespace {

constexpr std::array<std::string_view, 26> kKeyNames = {
    "Up",    "Right", "Down",  "Left",   "PageUp",    "PageDown", "Backspace", "Delete", "Enter",
    "Tab",   "Escape", "Home", "Space",  "End",       "F",        "Digit",     "Letter", "Comma",
    "Period", "Semicolon", "Minus", "Plus", "Slash",  "NumpadAdd", "NumpadSubtract", "Char"};

// One character inside quotes: escapes for the backslash, the enclosing
// quote and the control characters; everything else as it is.
void append_quoted_char(std::string& out, uint32_t cp, char quote) {
  switch (cp) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (cp == static_cast<uint32_t>(quote)) {
    out.push_back('\\');
    out.push_back(quote);
    return;
  }
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
    return;
  }
  append_utf8(out, cp);
}

}  // namespace

std::string modifier_text(Modifier modifier) {
  switch (modifier) {
    case Modifier::Ctrl: return "Ctrl";
    case Modifier::Alt: return "Alt";
    case Modifier::Shift: return "Shift";
    case Modifier::Meta: return "Meta";
  }
  return "?";
}

std::string mouse_button_text(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    case MouseButton::Middle: return "Middle";
  }
  return "?";
}

std::string key_text(const Key& key) {
  std::string out(kKeyNames[static_cast<size_t>(key.kind)]);
  switch (key.kind) {
    case Key::Kind::F:
    case Key::Kind::Digit:
    case Key::Kind::Letter:
      out += "(" + std::to_string(key.value) + ")";
      break;
    case Key::Kind::Char:
      out += "('";
      append_quoted_char(out, key.value, '\'');
      out += "')";
      break;
    default:
      break;
  }
  return out;
}

std::string step_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += "e" + std::to_string(exp10);
    return out;
  }
  if (magnitude == 0) return out + "0.0";
  const int length = static_cast<int>(digits.size());
  if (exp10 >= 0) {
    if (length <= exp10 + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp10 + 1 - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp10 + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp10 + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return out;
}

std::string input_action_text(const InputAction& action) {
  using A = InputAction;
  return std::visit(
      Overloaded{
          [](const A::MouseMove& m) {
            return "MouseMove { x: " + std::to_string(m.x) + ", y: " + std::to_string(m.y) + " }";
          },
          [](const A::ButtonDown& b) { return "ButtonDown(" + mouse_button_text(b.button) + ")"; },
          [](const A::ButtonUp& b) { return "ButtonUp(" + mouse_button_text(b.button) + ")"; },
          [](const A::ModifierDown& m) { return "ModifierDown(" + modifier_text(m.modifier) + ")"; },
          [](const A::ModifierUp& m) { return "ModifierUp(" + modifier_text(m.modifier) + ")"; },
          [](const A::KeyTap& k) { return "KeyTap(" + key_text(k.key) + ")"; },
          [](const A::KeyDown& k) { return "KeyDown(" + key_text(k.key) + ")"; },
          [](const A::KeyUp& k) { return "KeyUp(" + key_text(k.key) + ")"; },
          [](const A::TypeText& t) {
            std::string out = "TypeText(\"";
            for (char32_t c : utf8_code_points(t.text)) append_quoted_char(out, c, '"');
            return out + "\")";
          },
          [](const A::WheelVertical& w) { return "WheelVertical(" + std::to_string(w.notches) + ")"; },
          [](const A::WheelHorizontal& w) { return "WheelHorizontal(" + std::to_string(w.notches) + ")"; },
          [](const A::WheelPixels& w) {
            return "WheelPixels { delta_x: " + step_float_text(w.delta_x) + ", delta_y: " +
                   step_float_text(w.delta_y) + " }";
          },
          [](const A::SleepMs& s) { return "SleepMs(" + std::to_string(s.ms) + ")"; },
      },
      action.step);
}

}  // namespace ostrel
