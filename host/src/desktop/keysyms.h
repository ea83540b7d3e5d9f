#pragma once
// The keysyms both back ends send for keys, modifiers and characters.

#include <cstdint>

#include "desktop/input_actions.h"

namespace ostrel {

// Control_L, Alt_L, Shift_L, Super_L.
uint32_t modifier_keysym(Modifier modifier);
// Latin-1 characters are their own keysym; the rest are in the Unicode range.
uint32_t char_keysym(uint32_t c);
// The keysym of a named key (Up to End); 0 for the others.
uint32_t named_key_keysym(Key::Kind kind);
// The keysym a key gives on the portal path.
uint32_t portal_key_keysym(const Key& key);
// The character a key types on the X11 path; 0 for named keys and F keys.
uint32_t key_character(const Key& key);

}  // namespace ostrel
