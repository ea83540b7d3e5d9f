#pragma once
// Rectangles in method parameters: objects with the members "x", "y",
// "width" and "height". One reader finds the four numbers; the typed readers
// below turn them into the rectangle each kind of parameter needs, with its
// own error texts.

#include <array>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "image/rect.h"

namespace ostrel {

inline constexpr std::array<std::string_view, 4> kRectKeys = {"x", "y", "width", "height"};

// The four members of a rectangle object in kRectKeys order, each a JSON
// number; or the first key whose member is missing or not a number (a value
// that is not an object fails on "x").
struct RectMembers {
  std::array<const Json*, 4> numbers{};
  std::string_view bad_key;
  bool ok() const { return bad_key.empty(); }
};
RectMembers rect_members(const Json& value);

// A required rectangle of signed 32-bit values (fractions cut toward zero,
// the low 32 bits kept); `name` appears in the error texts:
// "bad_params: missing numeric '{name}.x'", "bad_params: {name}.width/height
// must be positive".
Result<RectI32> parse_rect_param(const Json& value, std::string_view name);

// The same for a rectangle already read: a side that is not a finite number
// counts as missing.
Result<RectI32> check_rect_param(const RectF64& rect, std::string_view name);

// The optional rectangle params[key]: rounded half away from zero, low 32
// bits kept; none (silently) for anything but an object of four numbers with
// a positive width and height.
std::optional<RectI32> read_rect_param(const Json& params, std::string_view key);

// The four numbers as they are; none when one is missing or not a number. No
// range check.
std::optional<RectF64> parse_rect_f64(const Json& value);

// The same, required, with parse_rect_param's texts for a missing number and
// for a width or height that is not above 0.
Result<RectF64> parse_rect_f64_param(const Json& value, std::string_view name);

// Each member rounded half away from zero, saturated to 64 bits; 0 for a
// member that is missing or not a number.
RectI64 read_rect_rounded_or_zero(const Json& value);

// {"x", "y", "width", "height"} of anything with those four members.
template <class Rect>
Json rect_json(const Rect& r) {
  return Json{{"height", r.height}, {"width", r.width}, {"x", r.x}, {"y", r.y}};
}

// A required area in screen pixels. nullptr (an absent value) gives none.
// Errors: "bad_params: area.{key} missing/not a number" for the first bad
// key, "bad_params: area width/height must be positive". Values are clamped
// to the unsigned 32-bit range and truncated.
Result<std::optional<RectU32>> read_area_param(const Json* value);

}  // namespace ostrel
