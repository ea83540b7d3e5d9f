#include <algorithm>
#include <cmath>
#include <limits>

#include "backend/capture_backend.h"
#include "backend/portal.h"
#include "capture/capture_cache.h"
#include "capture/color_search.h"
#include "capture/displays.h"
#include "color/color_regions.h"
#include "input/tclick_methods.h"

namespace ostrel {
namespace {

constexpr uint64_t kMaxPixelRead = 16384;

constexpr std::string_view kBadArea = "bad_params: area must be {x, y, width, height} with a positive size";
constexpr std::string_view kMissingKind = "bad_params: missing 'kind' (accessibility | screenRecording)";

// Puts the calling thread's capture mode back however the call ends.
class CaptureModeRestore {
 public:
  explicit CaptureModeRestore(CaptureMode previous) : previous_(previous) {}
  ~CaptureModeRestore() { restore_capture_mode(previous_); }
  CaptureModeRestore(const CaptureModeRestore&) = delete;
  CaptureModeRestore& operator=(const CaptureModeRestore&) = delete;

 private:
  CaptureMode previous_;
};

uint64_t round_to_u64(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

int32_t round_to_i32(double v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(round_to_i64(v), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

Json nullable_ms(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

HostReply read_pixels_method(const Json& params) {
  const Json* area = json_member(params, "area");
  if (area == nullptr) return Error{"bad_params: missing 'area'"};
  const auto rect = parse_rect_f64(*area);
  if (!rect) return Error{std::string(kBadArea)};
  const double values[4] = {rect->x, rect->y, rect->width, rect->height};
  for (double v : values) {
    if (!std::isfinite(v)) return Error{std::string(kBadArea)};
  }
  const uint64_t w = round_to_u64(values[2]);
  const uint64_t h = round_to_u64(values[3]);
  if (w < 1 || h < 1) return Error{std::string(kBadArea)};
  // w and h are at least 1, so w * h > limit exactly when w > limit / h; no product can overflow.
  if (w > kMaxPixelRead / h) {
    return Error{"read_pixels: area " + std::to_string(w) + "x" + std::to_string(h) + " exceeds " +
                 std::to_string(kMaxPixelRead) + " pixels — sample a smaller patch"};
  }

  std::optional<CaptureModeRestore> restore;
  if (const Json* capture = json_member(params, "capture"); capture != nullptr && capture->is_string()) {
    restore.emplace(set_capture_mode(capture->get_ref<const std::string&>()));
  }
  auto cap = capture_area_cached(round_to_i32(values[0]), round_to_i32(values[1]), static_cast<uint32_t>(w),
                                 static_cast<uint32_t>(h));
  if (!cap) return Error{cap.error()};
  const LastCaptureInfo info = last_capture_info();
  return Json{{"captureAgeMs", nullable_ms(info.capture_age_ms)},
              {"captureId", info.capture_id},
              {"captureTimeMs", nullable_ms(info.capture_time_ms)},
              {"colors", rgb_to_hex_strings(cap->image)},
              {"height", cap->image.height},
              {"width", cap->image.width},
              {"x", cap->x},
              {"y", cap->y}};
}

HostReply find_rectangle_method(const Json& params) {
  auto color = read_color_param(params);
  if (!color) return Error{color.error()};
  auto frame = capture_display(read_rect_param(params, "displayHint"));
  if (!frame) return Error{frame.error()};
  const RgbImage image = rgb_from_rgba(frame->image.pixels, frame->image.width, frame->image.height);
  const auto rect = find_outlined_rect(image, *color);
  if (!rect) return Json{{"height", 0}, {"width", 0}, {"x", 0}, {"y", 0}};
  const int64_t ox = round_to_i64(frame->origin_x * frame->scale);
  const int64_t oy = round_to_i64(frame->origin_y * frame->scale);
  return Json{{"height", rect->height}, {"width", rect->width}, {"x", saturating_add(rect->x, ox)},
              {"y", saturating_add(rect->y, oy)}};
}

HostReply get_permission_status_method(const Json&) {
  if (!is_wayland_session() || input_consent_status()) {
    return Json{{"accessibility", true}, {"screenRecording", true}};
  }
  // The flag's lock is not held across the probe: two callers may both probe, and the later store wins.
  PermissionFlag flag = screen_recording_flag();
  if (flag == PermissionFlag::unknown) {
    const bool granted = portal_service()->portal_screenshot(false).ok();
    set_screen_recording_flag(granted);
    flag = granted ? PermissionFlag::granted : PermissionFlag::not_granted;
  }
  return Json{{"accessibility", false}, {"screenRecording", flag == PermissionFlag::granted}};
}

HostReply open_permission_pane_method(const Json& params) {
  const Json* kind = json_member(params, "kind");
  if (kind == nullptr || !kind->is_string()) return Error{std::string(kMissingKind)};
  return Json(false);
}

HostReply request_permission_method(const Json& params) { return portal_service()->request_permission_handler(params); }

}  // namespace ostrel
