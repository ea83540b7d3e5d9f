#pragma once
// Macro variable names and the built-in variables.

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace ostrel {

struct SharedState;

// A variable's key: the name trimmed of white space and upper-cased, both by
// Unicode rules ("ß" becomes "SS").
std::string variable_key(std::string_view name);

// The value of a built-in variable ("!OS", "!SCREEN_WIDTH", ...): nothing when
// the key is not built in; an empty inner value when it is built in but has no
// value now (no display to measure), which reads as unset.
std::optional<std::optional<Json>> builtin_variable(SharedState& state, const std::string& key);

}  // namespace ostrel
