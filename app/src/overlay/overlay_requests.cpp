// The queueing side of the overlay: any thread may call these, none waits
// for the host.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/named_thread.h"
#include "overlay/overlay_state.h"

namespace ostrel {
namespace {

constexpr std::string_view kCaptureVisibleEnv = "OSR_OVERLAY_CAPTURE_VISIBLE";
constexpr std::string_view kBorderLabel = "Ostrel for Desktop";

// A coordinate that is not finite goes out as missing, so the host refuses
// it instead of reading a NaN as a number.
std::optional<double> point_value(double v) { return std::isfinite(v) ? std::optional<double>(v) : std::nullopt; }

// An area side as given; one that is missing or no number stays unknown,
// which the host refuses.
double area_side(const Json& area, std::string_view key) {
  return json_number_member(area, key).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Whole milliseconds from `since` to `now`, truncated, never negative.
std::chrono::milliseconds elapsed_ms(MonotonicTime since, MonotonicTime now) {
  if (now <= since) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
}

bool capture_visible_requested() {
  const char* value = std::getenv(std::string(kCaptureVisibleEnv).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

std::shared_ptr<OverlayState> OverlayState::create(std::shared_ptr<WaitClock> clock) {
  return std::shared_ptr<OverlayState>(new OverlayState(std::move(clock)));
}

bool OverlayState::install_sender(OverlaySender sender) {
  std::lock_guard guard(slots_mutex_);
  if (sender_) return false;
  sender_ = std::move(sender);
  return true;
}

std::optional<OverlaySender> OverlayState::sender() {
  std::lock_guard guard(slots_mutex_);
  return sender_;
}

void OverlayState::set_log(std::shared_ptr<SharedState> state) {
  std::lock_guard guard(slots_mutex_);
  if (!log_) log_ = std::move(state);
}

std::shared_ptr<SharedState> OverlayState::log() {
  std::lock_guard guard(slots_mutex_);
  return log_;
}

void OverlayState::send(OverlayCall call) {
  if (capture_visible_requested()) std::visit([](auto& request) { request.capture_visible = true; }, call);
  std::lock_guard guard(slots_mutex_);
  if (!sender_) return;
  pending_.fetch_add(1);
  OverlayRequest request{std::move(call), generation_.load()};
  if (!sender_->send(std::move(request))) pending_.fetch_sub(1);
}

void OverlayState::show_search_area(Json area) {
  // Only an object can take the added keys.
  if (!area.is_object()) return;
  std::lock_guard guard(search_area_mutex_);
  const MonotonicTime now = clock_->now();
  if (last_search_area_ && last_search_area_->area == area &&
      elapsed_ms(last_search_area_->accepted_at, now) <= kSearchAreaRepeat) {
    return;
  }
  last_search_area_ = RememberedArea{area, now};
  const RectF64 sides{area_side(area, "x"), area_side(area, "y"), area_side(area, "width"), area_side(area, "height")};
  if (backlog_has_room()) send(OverlaySearchArea{.area = sides, .duration_ms = kSearchAreaDurationMs});
}

void OverlayState::show_match_marks(std::vector<MarkRect> marks, std::string color, uint64_t duration_ms) {
  if (marks.empty()) return;
  std::lock_guard guard(marks_mutex_);
  const MonotonicTime now = clock_->now();
  if (last_marks_ && elapsed_ms(*last_marks_, now) < kMarksInterval) return;
  last_marks_ = now;

  OverlayMatchMarks request{.color = std::move(color), .duration_ms = duration_ms};
  for (size_t i = 0; i < marks.size() && i < kMaxMarks; ++i) {
    const bool first = i == 0;
    request.marks.push_back(OverlayMark{marks[i], first ? 3u : 2u, first ? 230u : 140u});
  }
  if (backlog_has_room()) send(std::move(request));
}

void OverlayState::show_input_cue(std::string kind, std::string color, double x, double y) {
  if (!backlog_has_room()) return;
  send(OverlayInputCue{.x = point_value(x), .y = point_value(y), .kind = std::move(kind), .color = std::move(color)});
}

void OverlayState::show_display_border() { send(OverlayDisplayBorder{.label = std::string(kBorderLabel)}); }

void OverlayState::show_corner_marker(std::string corner) { send(OverlayCornerMarker{.corner = std::move(corner)}); }

void OverlayState::show_banner(std::string text, uint64_t hold_ms) {
  const uint64_t banner = banner_seq_.fetch_add(1) + 1;
  send(OverlayBanner{.text = std::move(text)});
  schedule_banner_hide(banner, hold_ms);
}

void OverlayState::schedule_banner_hide(uint64_t banner, uint64_t hold_ms) {
  const auto hold = std::chrono::milliseconds(std::min<uint64_t>(hold_ms, INT64_MAX));
  // Without a thread the banner simply stays until the next hide. The exit
  // does not wait out the hold: the thread owns what it touches, and the
  // banner goes with the process.
  (void)start_named_thread(
      "banner-hide",
      [self = shared_from_this(), banner, hold] {
        self->clock_->sleep_for(hold);
        if (self->banner_seq_.load() == banner) self->send(OverlayHide{.part = OverlayPart::banner});
      },
      ThreadOptions{.exit = ThreadExit::left_running});
}

void OverlayState::hide_all() {
  {
    std::lock_guard guard(search_area_mutex_);
    last_search_area_.reset();
  }
  banner_seq_.fetch_add(1);
  generation_.fetch_add(1);
  send(OverlayHide{.part = OverlayPart::display_border});
  send(OverlayHide{.part = OverlayPart::banner});
}

}  // namespace ostrel
