/*
 * Reads rectangle objects from JSON parameters and from rectangles already read. rect_members
 * finds the four numbers in kRectKeys order and stops at the first one that is missing. Each typed
 * reader then converts those numbers its own way: truncated, rounded, kept as doubles, or clamped
 * to unsigned. It applies its own rule that width and height be positive, and it answers either an
 * Error that names the parameter or a silent nullopt.
 */
#include "common/rect_params.h"

#include <cmath>
#include <string>

#include "common/numbers.h"

namespace ostrel {
namespace {

// With name "region" and key "width" the wire text is "bad_params: missing numeric
// 'region.width'".
Error missing_number_error(std::string_view name, std::string_view key) {
  return Error::bad_params("missing numeric '" + std::string(name) + "." + std::string(key) + "'");
}

Error not_positive_error(std::string_view name) {
  return Error::bad_params(std::string(name) + ".width/height must be positive");
}

}  // namespace

RectMembers rect_members(const Json& value) {
  RectMembers out;
  // The loop stops at the first bad key, so the later slots stay nullptr. For {"x":1,"y":"2"},
  // bad_key is "y", only numbers[0] is set, and ok() is false.
  for (size_t i = 0; i < kRectKeys.size(); ++i) {
    const Json* member = json_member(value, kRectKeys[i]);
    if (member == nullptr || !member->is_number()) {
      out.bad_key = kRectKeys[i];
      return out;
    }
    out.numbers[i] = member;
  }
  return out;
}

Result<RectI32> parse_rect_param(const Json& value, std::string_view name) {
  const RectMembers members = rect_members(value);
  // Once ok() holds, every slot points at a JSON number, so the dereferences below have a target.
  if (!members.ok()) return missing_number_error(name, members.bad_key);
  int32_t parts[4];
  for (size_t i = 0; i < 4; ++i) parts[i] = low32(*json_to_i64_truncated(*members.numbers[i]));
  // Only width and height are checked, and on the 32-bit values; x and y may be negative or zero.
  if (parts[2] < 1 || parts[3] < 1) return not_positive_error(name);
  return RectI32{parts[0], parts[1], parts[2], parts[3]};
}

Result<RectI32> check_rect_param(const RectF64& rect, std::string_view name) {
  const double sides[4] = {rect.x, rect.y, rect.width, rect.height};
  int32_t parts[4];
  for (size_t i = 0; i < 4; ++i) {
    // NaN or an infinity is reported as a missing number under the key at the same index: a NaN
    // height gives "missing numeric '{name}.height'".
    if (!std::isfinite(sides[i])) return missing_number_error(name, kRectKeys[i]);
    // Truncation cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2. A width of 0.5 becomes 0 and
    // then fails the check below.
    parts[i] = low32(saturate_to_i64(std::trunc(sides[i])));
  }
  if (parts[2] < 1 || parts[3] < 1) return not_positive_error(name);
  return RectI32{parts[0], parts[1], parts[2], parts[3]};
}

std::optional<RectI32> read_rect_param(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  // Unlike the Result readers, a missing key or a non-object yields none rather than an error.
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const RectMembers members = rect_members(*value);
  if (!members.ok()) return std::nullopt;
  int32_t parts[4];
  for (size_t i = 0; i < 4; ++i) parts[i] = low32(*json_to_i64_rounded(*members.numbers[i]));
  // This is the same test as the < 1 in parse_rect_param, here after rounding instead of
  // truncation.
  if (parts[2] <= 0 || parts[3] <= 0) return std::nullopt;
  return RectI32{parts[0], parts[1], parts[2], parts[3]};
}

std::optional<RectF64> parse_rect_f64(const Json& value) {
  const RectMembers members = rect_members(value);
  if (!members.ok()) return std::nullopt;
  // Every member was checked to be a number, so get<double> has a number to read.
  const auto number = [&](size_t i) { return members.numbers[i]->get<double>(); };
  return RectF64{number(0), number(1), number(2), number(3)};
}

Result<RectF64> parse_rect_f64_param(const Json& value, std::string_view name) {
  const RectMembers members = rect_members(value);
  if (!members.ok()) return missing_number_error(name, members.bad_key);
  // rect_members already passed on this same value, so parse_rect_f64 cannot answer none here.
  const auto rect = *parse_rect_f64(value);
  // Fractions are kept, so a width of 0.5 passes here although parse_rect_param would reject it.
  if (rect.width <= 0 || rect.height <= 0) return not_positive_error(name);
  return rect;
}

RectI64 read_rect_rounded_or_zero(const Json& value) {
  int64_t parts[4];
  for (size_t i = 0; i < kRectKeys.size(); ++i) {
    const Json* member = json_member(value, kRectKeys[i]);
    // A present member that json_to_i64_rounded cannot convert also becomes 0, as does a missing
    // one.
    parts[i] = member != nullptr ? json_to_i64_rounded(*member).value_or(0) : 0;
  }
  return RectI64{parts[0], parts[1], parts[2], parts[3]};
}

Result<std::optional<RectU32>> read_area_param(const Json* value) {
  // An absent value is success with no rectangle, which keeps it apart from a present but bad one.
  if (value == nullptr) return std::optional<RectU32>{};
  const RectMembers members = rect_members(*value);
  if (!members.ok()) return Error::bad_params("area." + std::string(members.bad_key) + " missing/not a number");
  const RectF64 rect = *parse_rect_f64(*value);
  // The test is written as !(v > 0) so that a NaN width or height is also rejected.
  if (!(rect.width > 0) || !(rect.height > 0)) return Error::bad_params("area width/height must be positive");
  return std::optional<RectU32>{
      RectU32{saturate_to_u32(rect.x), saturate_to_u32(rect.y), saturate_to_u32(rect.width), saturate_to_u32(rect.height)}};
}

}  // namespace ostrel
