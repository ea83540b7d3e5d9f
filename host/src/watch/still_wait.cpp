#include "watch/still_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/number_params.h"

namespace ostrel {
namespace {

// A non-negative whole number clamped to [low, high]; the default for anything else.
int64_t clamped_ms(const Json& params, std::string_view key, int64_t low, int64_t high, int64_t fallback) {
  const auto n = whole_non_negative(params, key);
  return n ? std::clamp(*n, low, high) : fallback;
}

}  // namespace

CropChange CropChangeTracker::observe(RgbImage crop) {
  CropChange result = CropChange::first;
  if (previous_) result = *previous_ == crop ? CropChange::same : CropChange::changed;
  previous_ = std::move(crop);
  return result;
}

Result<StillWaitRequest> read_still_wait_request(const Json& params) {
  auto area = read_area_param(json_member(params, "area"));
  if (!area) return area.error();
  if (!*area) return Error{ErrorKind::bad_params, "wait_for_still needs an 'area'"};
  StillWaitRequest request;
  request.area = **area;
  const Json* until = json_member(params, "until");
  request.until_change = until != nullptr && until->is_string() && until->get_ref<const std::string&>() == "change";
  request.still_ms = clamped_ms(params, "stillMs", 100, 30000, 800);
  request.timeout_ms = clamped_ms(params, "timeoutMs", 200, 600000, 15000);
  request.interval_ms = clamped_ms(params, "intervalMs", 20, 1000, 60);
  request.display_hint = read_rect_param(params, "displayHint");
  return request;
}

HostReply run_still_wait(const StillWaitRequest& request, WaitClock& clock) {
  const char* const key = request.until_change ? "changed" : "stilled";
  const auto start = clock.now();
  auto still_since = start;
  CropChangeTracker tracker;
  for (;;) {
    auto frame = capture_display(request.display_hint);
    if (!frame) return frame.error();
    const RgbImage image = rgb_from_rgba(frame->image.pixels, frame->image.width, frame->image.height);
    auto crop = crop_capture_area(image, request.area, frame->origin_x * frame->scale,
                                  frame->origin_y * frame->scale);
    if (!crop) return Error{ErrorKind::bad_params, "area lies outside the capture"};
    const CropChange change = tracker.observe(std::move(crop->image));
    const auto now = clock.now();
    const auto elapsed = static_cast<int64_t>(whole_ms_between(start, now));
    if (!request.until_change) {
      if (change != CropChange::same) still_since = now;
      if (whole_ms_between(still_since, now) >= static_cast<uint64_t>(request.still_ms)) {
        return Json{{key, true}, {"elapsedMs", elapsed}};
      }
    } else if (change == CropChange::changed) {
      return Json{{key, true}, {"elapsedMs", elapsed}};
    }
    if (whole_ms_between(start, clock.now()) >= static_cast<uint64_t>(request.timeout_ms)) return Json{{key, false}, {"elapsedMs", elapsed}};
    // The whole interval, however close the timeout is.
    clock.sleep_for(std::chrono::milliseconds(request.interval_ms));
  }
}

HostReply wait_for_still_method(const Json& params) {
  auto request = read_still_wait_request(params);
  if (!request) return request.error();
  return run_still_wait(*request, steady_wait_clock());
}

}  // namespace ostrel
