#pragma once
// The one place that injects input: a list of steps played in order through
// X11 synthetic input or, in a Wayland session, the RemoteDesktop portal.

#include <cstdint>

#include "common/result.h"
#include "input/input_actions.h"

namespace ostrel {

// Runs the steps in order; the first failing step ends the call with its
// error text ("input_failed: ...", "input_backend_unavailable: ...",
// "portal_input: ..."). An empty list succeeds without touching a display.
Status run_input_actions(const InputActions& actions);

// ---- Wheel remainder: fractional notches carried between pixel scrolls ----

struct WheelRemainder {
  double x = 0;  // horizontal
  double y = 0;  // vertical
};

struct WheelNotches {
  int32_t x = 0;
  int32_t y = 0;
  WheelRemainder previous;  // the remainder before the call, to put back on failure
};

// 100 pixels make one notch; the fraction is kept for the next call.
WheelNotches wheel_pixels_to_notches(double delta_x, double delta_y);
void restore_wheel_remainder(WheelRemainder remainder);
WheelRemainder current_wheel_remainder();

// ---- Keysyms ----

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

// The Wayland branch, with the portal session lock held for the whole batch.
Status run_portal_input_actions(const InputActions& actions);

}  // namespace ostrel
