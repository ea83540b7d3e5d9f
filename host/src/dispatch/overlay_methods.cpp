/*
 * Overlay requests are read from their JSON parameters and checked, and each show then answers
 * that nothing was drawn. Each *_method wrapper runs the request's read_* function, which may
 * already fail with a parameter error, then the matching show function, and shown_reply turns the
 * outcome into the wire reply. Hides always succeed. The first kCheckedMarks marks are checked
 * strictly both when read and when shown; later marks are read leniently and never checked.
 */
#include "dispatch/overlay_methods.h"

#include <array>
#include <limits>
#include <string>

#include "common/rect_params.h"

namespace ostrel {
namespace {

// Every show function except show_banner answers this; show_banner gives no reason at all.
OverlayShown not_shown() { return OverlayShown{false, "unsupported-os"}; }

Json shown_json(const OverlayShown& shown) {
  Json out{{"shown", shown.shown}};
  // "reason" appears only when set: {"shown":false,"reason":"unsupported-os"} here, but just
  // {"shown":false} for a banner.
  if (shown.reason) out["reason"] = *shown.reason;
  return out;
}

HostReply shown_reply(const Result<OverlayShown>& shown) {
  // An error from the show function becomes the reply's error unchanged.
  if (!shown) return shown.error();
  return shown_json(*shown);
}

// What the methods read without checking: a value of another type counts as
// absent.
bool capture_visible_param(const Json& params) {
  const Json* flag = json_member(params, "captureVisible");
  // Only a JSON true counts: the string "true" or the number 1 reads as false.
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

uint64_t duration_param(const Json& params) {
  const Json* value = json_member(params, "durationMs");
  // An absent value, or one the conversion gives nothing for, reads as 0.
  return value != nullptr ? json_to_u64_truncated(*value).value_or(0) : 0;
}

uint32_t small_count_param(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  const uint64_t count = value != nullptr ? json_to_u64_truncated(*value).value_or(0) : 0;
  // Counts above 32 bits are clamped, not wrapped: 5000000000 becomes 4294967295.
  return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// A rectangle as parse_rect_param reads it, so that the typed check finds
// the same sides.
RectF64 checked_sides(const RectI32& rect) {
  // Every 32-bit integer is exact as a double, so the later check sees the very values that were
  // parsed.
  return RectF64{double(rect.x), double(rect.y), double(rect.width), double(rect.height)};
}

// Marks up to this index must parse as rectangles; later ones are kept without failing the
// request.
constexpr size_t kCheckedMarks = 16;

Result<OverlaySearchArea> read_search_area(const Json& params) {
  auto rect = parse_rect_param(params, "area");
  if (!rect) return rect.error();
  // A malformed "area" fails here, before show_search_area checks the same sides again.
  return OverlaySearchArea{checked_sides(*rect), duration_param(params), capture_visible_param(params)};
}

Result<OverlayMatchMarks> read_match_marks(const Json& params) {
  const Json* marks = json_member(params, "marks");
  if (!marks || !marks->is_array()) return Error::bad_params("missing 'marks' array");
  OverlayMatchMarks request;
  for (const auto& mark : *marks) {
    RectF64 rect;
    // The first 16 marks fail the whole request if malformed, whatever follows them.
    if (request.marks.size() < kCheckedMarks) {
      auto checked = parse_rect_param(mark, "marks[]");
      if (!checked) return checked.error();
      rect = checked_sides(*checked);
    } else {
      constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
      // A later mark that does not parse gets NaN sides, which count as missing by the header's
      // rule rather than as an error.
      rect = parse_rect_f64(mark).value_or(RectF64{kMissing, kMissing, kMissing, kMissing});
    }
    request.marks.push_back({rect, small_count_param(mark, "thickness"), small_count_param(mark, "alpha")});
  }
  // The color is taken as given; nothing checks it against "#RRGGBB".
  request.color = json_string_or(params, "color", "");
  request.duration_ms = duration_param(params);
  request.capture_visible = capture_visible_param(params);
  return request;
}

// Never fails: a missing or non-numeric x or y is left empty and rejected by show_input_cue.
OverlayInputCue read_input_cue(const Json& params) {
  OverlayInputCue request;
  request.x = json_number_member(params, "x");
  request.y = json_number_member(params, "y");
  if (const std::string* kind = json_string_member(params, "kind")) request.kind = *kind;
  request.color = json_string_or(params, "color", "");
  request.capture_visible = capture_visible_param(params);
  return request;
}

Result<OverlayDisplayBorder> read_display_border(const Json& params) {
  OverlayDisplayBorder request;
  // The border is read only when "x" or "width" is present, so a lone "y" or "height" leaves it
  // empty and means the whole display.
  if (json_member(params, "x") || json_member(params, "width")) {
    auto rect = parse_rect_param(params, "border");
    if (!rect) return rect.error();
    request.border = *rect;
  }
  request.label = json_string_or(params, "label", "");
  request.capture_visible = capture_visible_param(params);
  return request;
}

OverlayCornerMarker read_corner_marker(const Json& params) {
  OverlayCornerMarker request;
  if (const std::string* corner = json_string_member(params, "corner")) request.corner = *corner;
  request.capture_visible = capture_visible_param(params);
  return request;
}

OverlayBanner read_banner(const Json& params) {
  return OverlayBanner{json_string_or(params, "text", ""), capture_visible_param(params)};
}

// One instance per part; success answers plain JSON true.
template <OverlayPart Part>
HostReply hide_method(const Json& params) {
  if (auto hidden = hide_overlay(OverlayHide{Part, capture_visible_param(params)}); !hidden) return hidden.error();
  return Json(true);
}

}  // namespace

Result<OverlayShown> show_search_area(const OverlaySearchArea& request) {
  if (auto rect = check_rect_param(request.area, "area"); !rect) return rect.error();
  return not_shown();
}

Result<OverlayShown> show_match_marks(const OverlayMatchMarks& request) {
  if (request.marks.empty()) return Error::bad_params("'marks' is empty");
  // The bound matches read_match_marks, so marks beyond 16 are never checked here either.
  for (size_t i = 0; i < request.marks.size() && i < kCheckedMarks; ++i) {
    if (auto rect = check_rect_param(request.marks[i].rect, "marks[]"); !rect) return rect.error();
  }
  return not_shown();
}

Result<OverlayShown> show_input_cue(const OverlayInputCue& request) {
  if (!request.x) return Error::bad_params("missing numeric 'x'");
  if (!request.y) return Error::bad_params("missing numeric 'y'");
  if (request.kind) {
    static constexpr std::array<std::string_view, 5> kKinds = {"click", "move", "down", "up", "type"};
    bool known = false;
    for (auto name : kKinds) known = known || name == *request.kind;
    if (!known) return Error::bad_params("unknown cue kind '" + *request.kind + "' (click | move | down | up)");
  }
  return not_shown();
}

Result<OverlayShown> show_display_border(const OverlayDisplayBorder&) { return not_shown(); }

// An absent or non-string "corner" keeps the default "top-left" and passes.
Result<OverlayShown> show_corner_marker(const OverlayCornerMarker& request) {
  const std::string& corner = request.corner;
  if (corner != "top-left" && corner != "top-right" && corner != "bottom-left" && corner != "bottom-right") {
    return Error::bad_params("corner '" + corner + "' (top-left|top-right|bottom-left|bottom-right)");
  }
  return not_shown();
}

// No check at all, and no reason in the reply.
Result<OverlayShown> show_banner(const OverlayBanner&) { return OverlayShown{false, std::nullopt}; }

Status hide_overlay(const OverlayHide&) { return {}; }

HostReply show_search_area_method(const Json& params) {
  OSTREL_TRY_ASSIGN(const OverlaySearchArea request, read_search_area(params));
  return shown_reply(show_search_area(request));
}

HostReply show_match_marks_method(const Json& params) {
  OSTREL_TRY_ASSIGN(const OverlayMatchMarks request, read_match_marks(params));
  return shown_reply(show_match_marks(request));
}

// These readers cannot fail, so their request goes straight to the show function.
HostReply show_input_cue_method(const Json& params) { return shown_reply(show_input_cue(read_input_cue(params))); }

HostReply show_display_border_method(const Json& params) {
  OSTREL_TRY_ASSIGN(const OverlayDisplayBorder request, read_display_border(params));
  return shown_reply(show_display_border(request));
}

HostReply show_corner_marker_method(const Json& params) {
  return shown_reply(show_corner_marker(read_corner_marker(params)));
}

HostReply show_banner_method(const Json& params) { return shown_reply(show_banner(read_banner(params))); }

HostReply hide_banner_method(const Json& params) { return hide_method<OverlayPart::banner>(params); }
HostReply hide_display_border_method(const Json& params) { return hide_method<OverlayPart::display_border>(params); }
HostReply hide_corner_marker_method(const Json& params) { return hide_method<OverlayPart::corner_marker>(params); }

}  // namespace ostrel
