/*
 * Implements wait_for_still. read_still_wait_request clamps the parameters; run_still_wait lets
 * poll_until call a look that captures the display, crops the area and feeds the crop to a
 * CropChangeTracker; still_wait_reply shapes the answer. Stillness is timed from the last capture
 * whose crop was not the same as the one before.
 */
#include "watch/still_wait.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/number_params.h"

namespace ostrel {
namespace {

// A non-negative whole number clamped to [low, high]; the default for anything else.
int64_t clamped_ms(const Json& params, std::string_view key, int64_t low, int64_t high, int64_t fallback) {
  // For example stillMs 50 becomes 100 and 90000 becomes 30000; an absent or invalid value takes
  // the fallback.
  const auto n = whole_non_negative(params, key);
  return n ? std::clamp(*n, low, high) : fallback;
}

}  // namespace

CropChange CropChangeTracker::observe(RgbImage crop) {
  CropChange result = CropChange::first;
  // The first crop answers first. Each later one is compared with the stored crop, which it then
  // replaces.
  if (previous_) result = *previous_ == crop ? CropChange::same : CropChange::changed;
  previous_ = std::move(crop);
  return result;
}

Result<StillWaitRequest> read_still_wait_request(const Json& params) {
  auto area = read_area_param(json_member(params, "area"));
  if (!area) return area.error();
  // An absent area is an error here, because this method requires one.
  if (!*area) return Error{ErrorKind::bad_params, "wait_for_still needs an 'area'"};
  StillWaitRequest request;
  request.area = **area;
  const Json* until = json_member(params, "until");
  // Any "until" other than the exact string "change" means waiting for stillness.
  request.until_change = until != nullptr && until->is_string() && until->get_ref<const std::string&>() == "change";
  request.still_ms = clamped_ms(params, "stillMs", 100, 30000, 800);
  request.timeout_ms = clamped_ms(params, "timeoutMs", 200, 600000, 15000);
  request.interval_ms = clamped_ms(params, "intervalMs", 20, 1000, 60);
  request.display_hint = read_rect_param(params, "displayHint");
  return request;
}

Result<StillWaitResult> run_still_wait(const StillWaitRequest& request, WaitClock& clock, std::stop_token stop,
                                       const WaitProgress& progress) {
  // The first look resets this, because its crop answers first and not same.
  auto still_since = clock.now();
  CropChangeTracker tracker;
  const auto look = [&]() -> Result<PollStep> {
    OSTREL_TRY_ASSIGN(const CaptureFrame frame, capture_display(request.display_hint, stop));
    const RgbImage image = rgb_from_rgba(frame.image.pixels, frame.image.width, frame.image.height);
    // The capture origin is scaled to physical pixels so that the area is found at its place in
    // the image.
    auto crop = crop_capture_area(image, request.area, frame.origin_x * frame.scale, frame.origin_y * frame.scale);
    if (!crop) return Error::bad_params("area lies outside the capture");
    const CropChange change = tracker.observe(std::move(crop->image));
    // In change mode the first crop only sets the baseline; the wait ends on the first crop that
    // differs.
    if (request.until_change) return change == CropChange::changed ? PollStep::done : PollStep::again;
    const auto now = clock.now();
    // With stillMs 800 and intervalMs 60, the wait ends on the first look at least 800 ms after
    // the last crop that was not the same.
    if (change != CropChange::same) still_since = now;
    return whole_ms_between(still_since, now) >= static_cast<uint64_t>(request.still_ms) ? PollStep::done
                                                                                        : PollStep::again;
  };
  // The whole interval, however close the timeout is.
  OSTREL_TRY_ASSIGN(const PollEnd end,
                    poll_until(clock, stop, saturated_ms(uint64_t(request.timeout_ms)),
                               saturated_ms(uint64_t(request.interval_ms)), look, progress));
  // reached is whether a look answered done before the timeout.
  return StillWaitResult{end.done, end.elapsed_ms};
}

Json still_wait_reply(const StillWaitRequest& request, const StillWaitResult& result) {
  // The key follows the mode: "changed" when waiting for a change, else "stilled".
  return Json{{request.until_change ? "changed" : "stilled", result.reached}, {"elapsedMs", result.elapsed_ms}};
}

HostReply wait_for_still_method(const Json& params, std::stop_token stop) {
  auto request = read_still_wait_request(params);
  if (!request) return request.error();
  auto result = run_still_wait(*request, steady_wait_clock(), std::move(stop));
  if (!result) return result.error();
  return still_wait_reply(*request, *result);
}

}  // namespace ostrel
