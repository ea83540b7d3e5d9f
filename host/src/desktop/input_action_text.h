#pragma once
// The text form of an input step, as error texts show it.

#include <string>

#include "desktop/input_actions.h"

namespace ostrel {

// The text form of a step, as it stands in error texts: "ButtonDown(Left)",
// "KeyTap(F(5))", "MouseMove { x: 10, y: -4 }", "TypeText(\"hi\")".
std::string input_action_text(const InputAction& action);
std::string key_text(const Key& key);
std::string modifier_text(Modifier modifier);
std::string mouse_button_text(MouseButton button);

// A float as the shortest decimal that reads back the same, with ".0" on
// whole numbers, in exponent form from 1e16 up and below 1e-4.
std::string step_float_text(double value);

}  // namespace ostrel
