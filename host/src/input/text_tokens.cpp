#include "input/text_tokens.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text.h"

namespace ostrel {
namespace {

struct ModifierName {
  std::string_view name;
  Modifier modifier;
};

constexpr std::array kModifierNames = {
    ModifierName{"KEY_CTRL", Modifier::Ctrl},  ModifierName{"KEY_ALT", Modifier::Alt},
    ModifierName{"KEY_OPTION", Modifier::Alt}, ModifierName{"KEY_SHIFT", Modifier::Shift},
    ModifierName{"KEY_WIN", Modifier::Meta},   ModifierName{"KEY_CMD", Modifier::Meta},
    ModifierName{"KEY_META", Modifier::Meta},
};

struct KeyName {
  std::string_view name;
  Key::Kind kind;
};

using K = Key::Kind;
constexpr std::array kKeyNames = {
    KeyName{"KEY_UP", K::Up},
    KeyName{"KEY_ARROW_UP", K::Up},
    KeyName{"KEY_RIGHT", K::Right},
    KeyName{"KEY_ARROW_RIGHT", K::Right},
    KeyName{"KEY_DOWN", K::Down},
    KeyName{"KEY_ARROW_DOWN", K::Down},
    KeyName{"KEY_LEFT", K::Left},
    KeyName{"KEY_ARROW_LEFT", K::Left},
    KeyName{"KEY_PGUP", K::PageUp},
    KeyName{"KEY_PAGE_UP", K::PageUp},
    KeyName{"KEY_PGDN", K::PageDown},
    KeyName{"KEY_PAGE_DOWN", K::PageDown},
    KeyName{"KEY_BKSP", K::Backspace},
    KeyName{"KEY_BACKSPACE", K::Backspace},
    KeyName{"KEY_DEL", K::Delete},
    KeyName{"KEY_DELETE", K::Delete},
    KeyName{"KEY_ENTER", K::Enter},
    KeyName{"KEY_TAB", K::Tab},
    KeyName{"KEY_ESC", K::Escape},
    KeyName{"KEY_ESCAPE", K::Escape},
    KeyName{"KEY_HOME", K::Home},
    KeyName{"KEY_SPACE", K::Space},
    KeyName{"KEY_END", K::End},
    KeyName{"KEY_COMMA", K::Comma},
    KeyName{"KEY_PERIOD", K::Period},
    KeyName{"KEY_SEMICOLON", K::Semicolon},
    KeyName{"KEY_MINUS", K::Minus},
    KeyName{"KEY_PLUS", K::Plus},
    KeyName{"KEY_EQUAL", K::Plus},
    KeyName{"KEY_EQUALS", K::Plus},
    KeyName{"KEY_SLASH", K::Slash},
    KeyName{"KEY_NUM_ADD", K::NumpadAdd},
    KeyName{"KEY_NUMPAD_ADD", K::NumpadAdd},
    KeyName{"KEY_NUM_SUBTRACT", K::NumpadSubtract},
    KeyName{"KEY_NUMPAD_SUBTRACT", K::NumpadSubtract},
};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The scalar value when the text is exactly one well-formed character.
std::optional<uint32_t> single_scalar(std::string_view s) {
  if (s.empty() || !is_valid_utf8(s)) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[0]);
  const size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
  if (len != s.size()) return std::nullopt;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
  return cp;
}

bool is_control(uint32_t cp) { return cp <= 31 || (cp >= 127 && cp <= 159); }

// An unsigned decimal that fits 8 bits; leading zeros and one leading "+" allowed.
std::optional<uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

// A key name (already trimmed and upper-cased) as a key.
std::optional<Key> named_key(std::string_view upper) {
  for (const auto& k : kKeyNames) {
    if (k.name == upper) return Key::named(k.kind);
  }
  if (upper.starts_with("KEY_F")) {
    if (auto n = parse_u8(upper.substr(5)); n && *n >= 1 && *n <= 15) return Key::f(*n);
  }
  if (upper.size() == 8 && upper.starts_with("KEY_NUM") && upper[7] >= '0' && upper[7] <= '9') {
    return Key::digit(static_cast<uint8_t>(upper[7] - '0'));
  }
  if (upper.size() == 5 && upper.starts_with("KEY_")) {
    const char c = upper[4];
    if (c >= '0' && c <= '9') return Key::digit(static_cast<uint8_t>(c - '0'));
    if (c >= 'A' && c <= 'Z') return Key::letter(static_cast<char>(c - 'A' + 'a'));
  }
  return std::nullopt;
}

std::string token_text(std::string_view content) { return "'${" + std::string(content) + "}'"; }

}  // namespace

Result<KeySegment::Combo> parse_key_combo(std::string_view content) {
  KeySegment::Combo combo;
  size_t start = 0;
  while (true) {
    const size_t plus = content.find('+', start);
    const std::string_view member =
        trim_text(content.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    const std::string upper = ascii_upper(member);

    auto modifier = std::find_if(kModifierNames.begin(), kModifierNames.end(),
                                 [&](const ModifierName& m) { return m.name == upper; });
    if (modifier != kModifierNames.end()) {
      if (std::find(combo.modifiers.begin(), combo.modifiers.end(), modifier->modifier) != combo.modifiers.end()) {
        return Error::bad_key("duplicate modifier in " + token_text(content));
      }
      combo.modifiers.push_back(modifier->modifier);
    } else {
      if (combo.key) return Error::bad_key("more than one non-modifier key in " + token_text(content));
      if (auto cp = single_scalar(member); cp && !is_control(*cp)) {
        combo.key = Key::character(static_cast<char32_t>(*cp));
      } else if (auto key = named_key(upper)) {
        combo.key = *key;
      } else {
        return Error::bad_key("unknown key '" + upper + "' in " + token_text(content) +
                     " (names: KEY_A..Z, KEY_0..9, KEY_F1..15, "
                     "KEY_ENTER/TAB/ESC/SPACE/HOME/END/UP/DOWN/LEFT/RIGHT/PGUP/PGDN/BKSP/DEL, "
                     "KEY_COMMA/PERIOD/SEMICOLON/MINUS/PLUS/EQUALS/SLASH, KEY_NUMPAD_ADD/SUBTRACT — or one literal "
                     "character as the last member, e.g. ${KEY_CTRL+-})");
      }
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return combo;
}

Result<std::vector<KeySegment>> parse_key_segments(std::string_view text) {
  std::vector<KeySegment> segments;
  std::string buffer;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      const size_t open = i + 1;
      const size_t close = text.find('}', open + 1);
      if (close == std::string_view::npos) return Error::bad_key("unterminated '${'");
      if (!buffer.empty()) {
        segments.push_back(KeySegment{KeySegment::Text{std::move(buffer)}});
        buffer.clear();
      }
      auto combo = parse_key_combo(text.substr(open + 1, close - open - 1));
      if (!combo) return combo.error();
      segments.push_back(KeySegment{std::move(*combo)});
      i = close + 1;
      continue;
    }
    // Bytes go to the buffer whole; "$", "{" and "}" are ASCII, so a
    // multi-byte character never matches them.
    buffer.push_back(text[i]);
    ++i;
  }
  if (!buffer.empty()) segments.push_back(KeySegment{KeySegment::Text{std::move(buffer)}});
  return segments;
}

InputActions key_segment_actions(const std::vector<KeySegment>& segments) {
  InputActions actions;
  for (const auto& segment : segments) {
    if (const auto* t = std::get_if<KeySegment::Text>(&segment.piece)) {
      push_input_action(actions, InputAction::TypeText{t->text});
      continue;
    }
    const auto& combo = std::get<KeySegment::Combo>(segment.piece);
    for (Modifier m : combo.modifiers) push_input_action(actions, InputAction::ModifierDown{m});
    if (combo.key) push_input_action(actions, InputAction::KeyTap{*combo.key});
    for (Modifier m : combo.modifiers) push_input_action(actions, InputAction::ModifierUp{m});
  }
  return actions;
}

void apply_hold(InputActions& actions, bool hold) {
  using A = InputAction;
  InputActions out;
  out.reserve(actions.size());
  for (auto& action : actions) {
    if (std::holds_alternative<A::ModifierDown>(action.step)) {
      if (hold) out.push_back(std::move(action));
    } else if (std::holds_alternative<A::ModifierUp>(action.step)) {
      if (!hold) out.push_back(std::move(action));
    } else if (const auto* tap = std::get_if<A::KeyTap>(&action.step)) {
      out.push_back(hold ? InputAction{A::KeyDown{tap->key}} : InputAction{A::KeyUp{tap->key}});
    } else if (const auto* type = std::get_if<A::TypeText>(&action.step)) {
      if (type->text.size() != 1) continue;
      const char c = type->text[0];
      std::optional<Key> key;
      if (c >= '0' && c <= '9') key = Key::digit(static_cast<uint8_t>(c - '0'));
      if (c >= 'a' && c <= 'z') key = Key::letter(c);
      if (c >= 'A' && c <= 'Z') key = Key::letter(static_cast<char>(c - 'A' + 'a'));
      if (key) out.push_back(hold ? InputAction{A::KeyDown{*key}} : InputAction{A::KeyUp{*key}});
    } else {
      out.push_back(std::move(action));
    }
  }
  actions = std::move(out);
}

}  // namespace ostrel
