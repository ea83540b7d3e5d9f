#pragma once
// JSON values and script values, the natives' argument reader and the text
// of a thrown value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <jsapi.h>

#include "common/json.h"
#include "common/json_reader.h"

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

// UTF-8 text followed by kJsonReadPadding readable bytes, so that the JSON
// reader takes it where it lies; nothing in it is zero-filled first.
struct PaddedText {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

// js_arg_to_string's text, written once into room that the JSON reader can
// read in place.
std::optional<PaddedText> js_arg_to_padded_utf8(JSContext* cx, const JS::CallArgs& args, unsigned index);

// Takes the pending exception and renders it as the engine does: an Error
// object as "Error: message" (its name, ": ", its message); another thrown
// value as "uncaught exception: " and its text. Empty when none is pending.
std::string take_pending_error_text(JSContext* cx);

// A place in a script's source: line and column, both counted from 1; column
// 0 when the engine does not know it.
struct ScriptPlace {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const ScriptPlace&) const = default;
};

// A thrown value as text (rendered as take_pending_error_text does) and the
// innermost place in the script named `file` from which it came: the line
// that threw or called what threw, or where a syntax error lies.
struct ThrownError {
  std::string text;
  std::optional<ScriptPlace> place;
};

// Takes the pending exception. Text "unknown error" when it cannot be read;
// empty when none is pending.
ThrownError take_pending_error(JSContext* cx, const char* file);

// The same for a value that was not thrown (a promise's rejection reason);
// an Error object's place is where it was made.
ThrownError describe_thrown_value(JSContext* cx, JS::HandleValue value, const char* file);

}  // namespace ostrel
