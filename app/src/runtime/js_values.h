#pragma once
// JSON values and script values, the natives' argument reader and the text
// of a thrown value.

#include <optional>
#include <string>
#include <string_view>

#include <jsapi.h>

#include "common/json.h"

namespace ostrel {

// Objects become plain objects, arrays arrays; strings, numbers, booleans and
// null map to their script counterparts. False with an engine error pending
// when the engine cannot allocate.
bool json_to_js_value(JSContext* cx, const Json& value, JS::MutableHandleValue out);

// The engine's JSON conversion (JSON.stringify); undefined gives null. False,
// with the engine's error pending, for a value it cannot convert: a cycle, a
// BigInt, or a Symbol or function, which have no JSON form; or one nested
// beyond kScriptJsonNestingLimit, whose error begins with `label`.
bool js_value_to_json(JSContext* cx, JS::HandleValue value, Json& out, std::string_view label);

// ToString of argument `index` (undefined when there are fewer arguments) as
// UTF-8, lone surrogates as U+FFFD. Nothing, with the error pending, when the
// conversion throws.
std::optional<std::string> js_arg_to_string(JSContext* cx, const JS::CallArgs& args, unsigned index);

// A script string as UTF-8 (lone surrogates as U+FFFD); nothing on failure.
std::optional<std::string> js_string_to_utf8(JSContext* cx, JSString* str);

// Takes the pending exception and renders it as the engine does: an Error
// object as "Error: message" (its name, ": ", its message); another thrown
// value as "uncaught exception: " and its text. Empty when none is pending.
std::string take_pending_error_text(JSContext* cx);

}  // namespace ostrel
