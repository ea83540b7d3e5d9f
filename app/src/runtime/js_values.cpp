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

#include "common/text.h"

namespace ostrel {
namespace {

JSString* new_js_string(JSContext* cx, const std::string& utf8) {
  if (is_valid_utf8(utf8)) return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
  const std::string clean = to_utf8_lossy(utf8);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(clean.data(), clean.size()));
}

struct JsonText {
  JSContext* cx;
  std::u16string text;
};

// Called from inside the engine: nothing may be thrown through it.
bool append_utf16(const char16_t* chars, uint32_t length, void* data) {
  auto* out = static_cast<JsonText*>(data);
  try {
    out->text.append(chars, length);
  } catch (...) {
    JS_ReportOutOfMemory(out->cx);
    return false;
  }
  return true;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// Frames looked at for a place; a stack deeper than this has its place, if
// any, further down than a reader would look anyway.
constexpr int kPlaceFrames = 1000;

// The youngest frame of the saved stack whose source is `file`.
std::optional<ScriptPlace> place_in_stack(JSContext* cx, JS::HandleObject stack, const char* file) {
  JS::RootedObject frame(cx, stack);
  JS::RootedObject parent(cx);
  JS::RootedString source(cx);
  for (int depth = 0; frame && depth < kPlaceFrames; ++depth) {
    constexpr auto kOk = JS::SavedFrameResult::Ok;
    constexpr auto kOwn = JS::SavedFrameSelfHosted::Exclude;
    if (JS::GetSavedFrameSource(cx, nullptr, frame, &source, kOwn) == kOk && source) {
      auto name = js_string_to_utf8(cx, source);
      uint32_t line = 0, column = 0;
      if (name && *name == file && JS::GetSavedFrameLine(cx, nullptr, frame, &line, kOwn) == kOk && line > 0) {
        (void)JS::GetSavedFrameColumn(cx, nullptr, frame, &column, kOwn);
        return ScriptPlace{line, column};
      }
    }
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
  if (!report.init(cx, thrown, JS::ErrorReportBuilder::WithSideEffects)) {
    JS_ClearPendingException(cx);
    out.text = "unknown error";
    return out;
  }
  const char* text = report.toStringResult().c_str();
  out.text = text ? std::string(text) : std::string("unknown error");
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
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.setNull();
      return true;
    case Json::value_t::boolean:
      out.setBoolean(value.get<bool>());
      return true;
    case Json::value_t::number_integer:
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
    case Json::value_t::binary:
      out.setNull();
      return true;
    case Json::value_t::array: {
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
  JsonText json{cx, {}};
  JS::RootedValue copy(cx, value);
  if (!JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, append_utf16, &json)) return false;
  auto parsed = parse_json_message(utf16_to_utf8(json.text), kScriptJsonNestingLimit);
  if (!parsed) {
    JS_ReportErrorUTF8(cx, "%s: cannot read the value (%s)", std::string(label).c_str(), parsed.error().c_str());
    return false;
  }
  out = std::move(parsed.value());
  return true;
}

std::optional<std::string> js_string_to_utf8(JSContext* cx, JSString* str) {
  JSLinearString* linear = JS_EnsureLinearString(cx, str);
  if (!linear) return std::nullopt;
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  const size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
  out.resize(written);
  return out;
}

std::optional<std::string> js_arg_to_string(JSContext* cx, const JS::CallArgs& args, unsigned index) {
  JS::RootedString str(cx, JS::ToString(cx, args.get(index)));
  if (!str) return std::nullopt;
  return js_string_to_utf8(cx, str);
}

std::string take_pending_error_text(JSContext* cx) { return take_pending_error(cx, "").text; }

ThrownError take_pending_error(JSContext* cx, const char* file) {
  if (!JS_IsExceptionPending(cx)) return {};
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return {"unknown error", std::nullopt};
  return describe(cx, stack, file);
}

ThrownError describe_thrown_value(JSContext* cx, JS::HandleValue value, const char* file) {
  JS::ExceptionStack thrown(cx, value, nullptr);
  return describe(cx, thrown, file);
}

}  // namespace ostrel
