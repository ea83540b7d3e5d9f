/*
 * Converts values between the JSON library and the script engine, and turns thrown values into
 * text with a place in a script. JSON to script is a recursive walk that builds plain objects and
 * arrays. Script to JSON runs JSON.stringify, which hands UTF-16 pieces to append_utf16; there
 * they are recoded into a JsonText buffer, which the padded JSON reader then parses. Thrown values
 * go through describe, which takes the engine's report text and looks for a place in the script
 * named `file`: first on the saved stack, then on the Error's creation stack, then in the report.
 */
#include "runtime/js_values.h"

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/String.h>

#include <cstring>

#include "common/huge_pages.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace ostrel {
namespace {

// Text that is not valid UTF-8 is first repaired with to_utf8_lossy, and the engine receives the
// repaired copy.
JSString* new_js_string(JSContext* cx, const std::string& utf8) {
  if (is_valid_utf8(utf8)) return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
  const std::string clean = to_utf8_lossy(utf8);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(clean.data(), clean.size()));
}

// The engine's JSON text, turned into UTF-8 as it arrives (lone surrogates
// as U+FFFD), with room after it for the JSON reader's padding.
struct JsonText {
  // Kept so append_utf16 can report out-of-memory to the engine.
  JSContext* cx;
  std::string utf8;
  char16_t high = 0;  // a high surrogate that ended the last piece
};

// A high surrogate waits in `high` for the next unit, which may come in the next piece; 0xD83D
// then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void append_scalar(std::string& out, char16_t& high, char16_t c) {
  if (high != 0) {
    if (c >= 0xDC00 && c <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (c - 0xDC00));
      high = 0;
      return;
    }
    // A high surrogate not followed by a low one becomes U+FFFD, and `c` is then handled on its
    // own.
    append_utf8(out, 0xFFFD);
    high = 0;
  }
  if (c >= 0xD800 && c <= 0xDBFF) {
    high = c;
  } else {
    // A low surrogate with no high one before it becomes U+FFFD.
    append_utf8(out, c >= 0xDC00 && c <= 0xDFFF ? char32_t{0xFFFD} : char32_t{c});
  }
}

// ASCII, nearly all of what JSON.stringify writes, goes over in blocks.
void append_utf16_as_utf8(std::string& out, char16_t& high, const char16_t* chars, size_t length) {
  constexpr size_t kBlock = 256;
  char block[kBlock];
  size_t i = 0;
  while (i < length) {
    // The block path runs only with no pending high surrogate, because the next unit must first
    // settle that surrogate.
    if (high == 0 && chars[i] < 0x80) {
      size_t n = 0;
      while (n < kBlock && i < length && chars[i] < 0x80) block[n++] = static_cast<char>(chars[i++]);
      out.append(block, n);
      continue;
    }
    append_scalar(out, high, chars[i++]);
  }
}

// Called from inside the engine: nothing may be thrown through it.
bool append_utf16(const char16_t* chars, uint32_t length, void* data) {
  auto* out = static_cast<JsonText*>(data);
  try {
    // Reserving the padding with every piece keeps room after the text for the reader.
    out->utf8.reserve(out->utf8.size() + length + kJsonReadPadding);
    append_utf16_as_utf8(out->utf8, out->high, chars, length);
  } catch (...) {
    // Any exception, such as a failed allocation, becomes the engine's out-of-memory error, and
    // returning false makes JS_Stringify fail.
    JS_ReportOutOfMemory(out->cx);
    return false;
  }
  return true;
}

// Frames looked at for a place; a stack deeper than this has its place, if
// any, further down than a reader would look anyway.
constexpr int kPlaceFrames = 1000;

// The youngest frame of the saved stack whose source is `file`.
std::optional<ScriptPlace> place_in_stack(JSContext* cx, JS::HandleObject stack, const char* file) {
  JS::RootedObject frame(cx, stack);
  JS::RootedObject parent(cx);
  JS::RootedString source(cx);
  // Walks from the youngest frame to its callers, looking at most kPlaceFrames of them.
  for (int depth = 0; frame && depth < kPlaceFrames; ++depth) {
    constexpr auto kOk = JS::SavedFrameResult::Ok;
    constexpr auto kOwn = JS::SavedFrameSelfHosted::Exclude;
    // Self-hosted frames are excluded from every query, so engine-internal code gives no place.
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, kOwn) == kOk && source) {
      auto name = js_string_to_utf8(cx, source);
      uint32_t line = 0, column = 0;
      // A frame counts only when its source name equals `file` exactly and its line is above 0.
      if (name && *name == file && JS::GetSavedFrameLine(cx, nullptr, frame, &line, kOwn) == kOk && line > 0) {
        (void)JS::GetSavedFrameColumn(cx, nullptr, frame, &column, kOwn);
        return ScriptPlace{line, column};
      }
    }
    // A failed parent read ends the search with no place.
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, kOwn) != kOk) break;
    frame = parent;
  }
  return std::nullopt;
}

// The report's own place: a syntax error has no stack, only its position.
std::optional<ScriptPlace> place_in_report(const JSErrorReport* report, const char* file) {
  if (report == nullptr || report->filename == nullptr || std::strcmp(report->filename, file) != 0 ||
      report->lineno == 0) {
    return std::nullopt;
  }
  return ScriptPlace{report->lineno, report->column + 1};  // the report counts columns from 0
}

ThrownError describe(JSContext* cx, const JS::ExceptionStack& thrown, const char* file) {
  ThrownError out;
  JS::ErrorReportBuilder report(cx);
  // When no report can be built, the exception is dropped and the result is "unknown error" with
  // no place.
  if (!report.init(cx, thrown, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    out.text = "unknown error";
    return out;
  }
  const char* text = report.toStringResult().c_str();
  out.text = text ? std::string(text) : std::string("unknown error");
  // Lookup order: the stack where the value was thrown, then for an object the stack saved when it
  // was made, then the report's position.
  out.place = place_in_stack(cx, thrown.stack(), file);
  if (!out.place && thrown.exception().isObject()) {
    JS::RootedObject error(cx, &thrown.exception().toObject());
    JS::RootedObject made_at(cx, JS::ExceptionStackOrNull(error));
    out.place = place_in_stack(cx, made_at, file);
  }
  if (!out.place) out.place = place_in_report(report.report(), file);
  return out;
}

}  // namespace

bool json_to_js_value(JSContext* cx, const Json& value, JS::MutableHandleValue out) {
  switch (value.type()) {
    // Null and the library's discarded value both become script null.
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.setNull();
      return true;
    case Json::value_t::boolean:
      out.setBoolean(value.get<bool>());
      return true;
    case Json::value_t::number_integer:
      // Integers become doubles, so those beyond 2^53 in magnitude are rounded to the nearest
      // double.
      out.setNumber(static_cast<double>(value.get<int64_t>()));
      return true;
    case Json::value_t::number_unsigned:
      out.setNumber(static_cast<double>(value.get<uint64_t>()));
      return true;
    case Json::value_t::number_float:
      out.setNumber(value.get<double>());
      return true;
    case Json::value_t::string: {
      JSString* str = new_js_string(cx, value.get_ref<const std::string&>());
      if (!str) return false;
      out.setString(str);
      return true;
    }
    // Binary data has no script form and becomes null.
    case Json::value_t::binary:
      out.setNull();
      return true;
    case Json::value_t::array: {
      // The array is created with its final length and filled by index; any failing step returns
      // false and leaves the engine's error pending.
      JS::RootedObject array(cx, JS::NewArrayObject(cx, value.size()));
      if (!array) return false;
      JS::RootedValue element(cx);
      uint32_t index = 0;
      for (const Json& item : value) {
        if (!json_to_js_value(cx, item, &element)) return false;
        if (!JS_DefineElement(cx, array, index++, element, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*array);
      return true;
    }
    case Json::value_t::object: {
      JS::RootedObject object(cx, JS_NewPlainObject(cx));
      if (!object) return false;
      JS::RootedValue member(cx);
      JS::RootedString key(cx);
      JS::RootedId id(cx);
      for (const auto& [name, item] : value.items()) {
        // Member names get the same UTF-8 repair as string values before they become property ids.
        key = new_js_string(cx, name);
        if (!key || !JS_StringToId(cx, key, &id)) return false;
        if (!json_to_js_value(cx, item, &member)) return false;
        if (!JS_DefinePropertyById(cx, object, id, member, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*object);
      return true;
    }
  }
  out.setNull();
  return true;
}

bool js_value_to_json(JSContext* cx, JS::HandleValue value, Json& out, std::string_view label) {
  // Undefined has no JSON text, so it becomes null here instead of failing.
  if (value.isUndefined()) {
    out = nullptr;
    return true;
  }
  // JSON.stringify has no text for these and the engine would write null.
  if (value.isSymbol()) {
    JS_ReportErrorASCII(cx, "a Symbol cannot be converted to JSON");
    return false;
  }
  if (value.isObject() && JS::IsCallable(&value.toObject())) {
    JS_ReportErrorASCII(cx, "a function cannot be converted to JSON");
    return false;
  }
  // A string's JSON text read back is the string itself, so it goes over as
  // its UTF-8 bytes at once; the engine's JSON writer would first widen it to
  // two-byte text, which costs more than the rest of the call for a big one.
  if (value.isString()) {
    auto text = js_string_to_utf8(cx, value.toString());
    // A failed conversion returns false and leaves `out` unchanged.
    if (!text) return false;
    out = std::move(*text);
    return true;
  }
  JsonText json{cx, {}};
  JS::RootedValue copy(cx, value);
  // JS_Stringify takes a mutable handle, so it gets a rooted copy instead of the caller's handle.
  if (!JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, append_utf16, &json)) return false;
  // A high surrogate left at the very end has no partner and becomes U+FFFD.
  if (json.high != 0) append_utf8(json.utf8, 0xFFFD);
  // Read where it lies: the text is followed by the reader's padding.
  json.utf8.reserve(json.utf8.size() + kJsonReadPadding);
  // Nesting deeper than kScriptJsonRefusedDepth is refused here, and the reader's error text is
  // reported after `label`.
  auto parsed = JsonMessageReader().read_padded(json.utf8, kScriptJsonRefusedDepth);
  if (!parsed) {
    JS_ReportErrorUTF8(cx, "%s: cannot read the value (%s)", std::string(label).c_str(), parsed.error().text().c_str());
    return false;
  }
  out = std::move(parsed.value());
  return true;
}

std::optional<std::string> js_string_to_utf8(JSContext* cx, JSString* str) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return std::nullopt;
  // The UTF-8 length is measured first so the buffer is sized once; the written count then trims
  // it.
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  const size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(written);
  return out;
}

std::optional<PaddedText> js_arg_to_padded_utf8(JSContext* cx, const JS::CallArgs& args, unsigned index) {
  JS::RootedString str(cx, JS::ToString(cx, args.get(index)));
  if (!str) return std::nullopt;
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return std::nullopt;
  PaddedText out;
  const size_t length = JS::GetDeflatedUTF8StringLength(linear);
  // Only the text is written; the padding bytes after it are left uninitialised, as PaddedText
  // allows.
  out.bytes.reset(new char[length + kJsonReadPadding]);
  // The huge-page hint covers the text length only, not the padding.
  prefer_huge_pages(out.bytes.get(), length);
  out.size = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.bytes.get(), length));
  return out;
}

std::optional<std::string> js_arg_to_string(JSContext* cx, const JS::CallArgs& args, unsigned index) {
  JS::RootedString str(cx, JS::ToString(cx, args.get(index)));
  if (!str) return std::nullopt;
  return js_string_to_utf8(cx, str);
}

// Only the text is kept, so any place found for the empty name is discarded.
std::string take_pending_error_text(JSContext* cx) { return take_pending_error(cx, "").text; }

ThrownError take_pending_error(JSContext* cx, const char* file) {
  if (!JS_IsExceptionPending(cx)) return {};
  JS::ExceptionStack stack(cx);
  // If the exception cannot be taken, the text is "unknown error" with no place.
  if (!JS::StealPendingExceptionStack(cx, &stack)) return {"unknown error", std::nullopt};
  return describe(cx, stack, file);
}

ThrownError describe_thrown_value(JSContext* cx, JS::HandleValue value, const char* file) {
  // With no thrown stack, describe falls back to the Error's creation stack and then to the
  // report's position.
  JS::ExceptionStack thrown(cx, value, nullptr);
  return describe(cx, thrown, file);
}

}  // namespace ostrel
