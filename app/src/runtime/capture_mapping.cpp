/*
 * Maps between the macro's screen points and the host's capture coordinates, where each display's
 * region starts at its origin times its own scale. It also gathers the capture id, time and age
 * from a host reply or from a stored capture record. attach_capture_meta copies these facts into
 * each result and stores the id and time in state.last_find_capture. ScopedCaptureMode sets the
 * thread's capture mode for its lifetime and puts back the mode it replaced.
 */
#include "runtime/capture_mapping.h"

#include <cmath>
#include <string>

#include "common/wall_clock.h"
#include "runtime/bridge_params.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// The scale of the display holding the point in screen points (the first
// display when none does); 1 with no displays.
double scale_under(const std::vector<DisplayRect>& displays, double px, double py) {
  if (displays.empty()) return 1.0;
  if (auto holding = display_containing_point(displays, px, py)) return usable_scale(*holding);
  return usable_scale(displays.front());
}

bool scaled_display_holds(const DisplayRect& d, double x, double y) {
  const double s = usable_scale(d);
  // This is the same containment test as in screen points, but on the scaled rectangle, because
  // capture coordinates multiply the origin by the scale.
  return d.x * s <= x && x < (d.x + d.width) * s && d.y * s <= y && y < (d.y + d.height) * s;
}

// A capture's age at `now`: at least 0, to a tenth of a millisecond; null
// when it is not finite.
Json capture_age_ms(double capture_time_ms, double now_epoch_ms) {
  // A capture time later than now clamps the age to 0. Rounding to a tenth: 12.345 becomes 123.45,
  // rounds to 123, and gives 12.3.
  const double age = std::max(now_epoch_ms - capture_time_ms, 0.0);
  // An infinite input makes the age NaN, which std::max passes through, so the age becomes null.
  return std::isfinite(age) ? Json(std::round(age * 10.0) / 10.0) : Json(nullptr);
}

}  // namespace

CaptureRect area_to_capture_rect(const std::vector<DisplayRect>& displays, const ScreenArea& area) {
  // Take the area {100, 100, 200, 100} on a display at the origin with scale 2: it becomes {200,
  // 200, 400, 200}. If the centre lies on a display with another scale, that scale sets the size.
  const double s_size = scale_under(displays, area.x + area.width / 2.0, area.y + area.height / 2.0);
  const double s_pos = scale_under(displays, area.x, area.y);
  return CaptureRect{area.x * s_pos, area.y * s_pos, area.width * s_size, area.height * s_size};
}

CaptureRect area_to_capture_rect(const ScreenArea& area) { return area_to_capture_rect(run_display_list(), area); }

ScreenPoint capture_point_to_screen(const std::vector<DisplayRect>& displays, double x, double y) {
  // With no displays the point comes back unchanged.
  if (displays.empty()) return ScreenPoint{x, y};
  const DisplayRect* display = &displays.front();
  for (const DisplayRect& d : displays) {
    if (scaled_display_holds(d, x, y)) {
      display = &d;
      break;
    }
  }
  const double s = usable_scale(*display);
  // This inverts the forward mapping: capture x 4000 on a display at x 1920 with scale 2 gives
  // 2000.
  return ScreenPoint{(x - display->x * s) / s + display->x, (y - display->y * s) / s + display->y};
}

ReplyCaptureMeta capture_meta_fields(const Json& reply, double now_epoch_ms) {
  ReplyCaptureMeta meta;
  // The id is copied whatever its JSON type. When it is absent, capture_id stays
  // default-constructed.
  if (const Json* id = json_member(reply, "captureId")) meta.capture_id = *id;
  if (const Json* time = json_member(reply, "captureTimeMs"); time != nullptr && time->is_number()) {
    meta.capture_time_ms = *time;
    meta.capture_age_ms = capture_age_ms(time->get<double>(), now_epoch_ms);
  }
  return meta;
}

ReplyCaptureMeta capture_meta_fields(const Json& reply) { return capture_meta_fields(reply, wall_clock_ms_f64()); }

ReplyCaptureMeta capture_meta_fields(const LastCaptureInfo& capture, double now_epoch_ms) {
  ReplyCaptureMeta meta;
  meta.capture_id = capture.capture_id;
  // A time that is absent or not finite leaves both the time and the age default-constructed.
  if (const auto& time = capture.capture_time_ms; time && std::isfinite(*time)) {
    meta.capture_time_ms = *time;
    meta.capture_age_ms = capture_age_ms(*time, now_epoch_ms);
  }
  return meta;
}

ReplyCaptureMeta capture_meta_fields(const LastCaptureInfo& capture) {
  return capture_meta_fields(capture, wall_clock_ms_f64());
}

void remember_last_capture(SharedState& state, const ReplyCaptureMeta& meta) {
  // Replaces the stored record whole, including with an empty id or time.
  state.last_find_capture.replace(FindCapture{meta.capture_id, meta.capture_time_ms});
}

void attach_capture_meta(Json& results, const Json& reply, SharedState& state) {
  const ReplyCaptureMeta meta = capture_meta_fields(reply);
  // Remembering the capture below happens even when the array is empty.
  for (Json& result : results) {
    result["captureId"] = meta.capture_id;
    result["captureTimeMs"] = meta.capture_time_ms;
    result["captureAgeMs"] = meta.capture_age_ms;
  }
  remember_last_capture(state, meta);
}

ScopedCaptureMode::ScopedCaptureMode(const Json& params) {
  const Json* capture = json_member(params, "capture");
  // An absent or non-string `capture` passes an empty view. The mode returned is kept so that the
  // destructor restores exactly what was set before.
  previous_ = set_capture_mode(capture != nullptr && capture->is_string() ? capture->get_ref<const std::string&>()
                                                                          : std::string_view{});
}

ScopedCaptureMode::~ScopedCaptureMode() { restore_capture_mode(previous_); }

}  // namespace ostrel
