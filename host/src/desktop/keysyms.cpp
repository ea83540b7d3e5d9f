#include "desktop/keysyms.h"

namespace ostrel {

uint32_t modifier_keysym(Modifier modifier) {
  switch (modifier) {
    case Modifier::Ctrl: return 0xffe3;
    case Modifier::Alt: return 0xffe9;
    case Modifier::Shift: return 0xffe1;
    case Modifier::Meta: return 0xffeb;
  }
  return 0;
}

uint32_t char_keysym(uint32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x1000000 + c;
}

uint32_t named_key_keysym(Key::Kind kind) {
  using K = Key::Kind;
  switch (kind) {
    case K::Up: return 0xff52;
    case K::Right: return 0xff53;
    case K::Down: return 0xff54;
    case K::Left: return 0xff51;
    case K::PageUp: return 0xff55;
    case K::PageDown: return 0xff56;
    case K::Backspace: return 0xff08;
    case K::Delete: return 0xffff;
    case K::Enter: return 0xff0d;
    case K::Tab: return 0xff09;
    case K::Escape: return 0xff1b;
    case K::Home: return 0xff50;
    case K::End: return 0xff57;
    case K::Space: return 0x20;
    default: return 0;
  }
}

uint32_t key_character(const Key& key) {
  using K = Key::Kind;
  switch (key.kind) {
    case K::Digit: return '0' + key.value;
    case K::Letter:
    case K::Char: return key.value;
    case K::Comma: return ',';
    case K::Period: return '.';
    case K::Semicolon: return ';';
    case K::Minus: return '-';
    case K::Plus: return '+';
    case K::Slash: return '/';
    case K::NumpadAdd: return '+';
    case K::NumpadSubtract: return '-';
    default: return 0;
  }
}

uint32_t portal_key_keysym(const Key& key) {
  using K = Key::Kind;
  switch (key.kind) {
    case K::F: return 0xffbd + key.value;
    case K::NumpadAdd: return 0xffab;
    case K::NumpadSubtract: return 0xffad;
    default: break;
  }
  if (uint32_t sym = named_key_keysym(key.kind)) return sym;
  return char_keysym(key_character(key));
}

}  // namespace ostrel
