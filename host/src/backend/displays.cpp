#include "backend/displays.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>

#include "backend/desktop_backend.h"
#include "common/numbers.h"
#include "platform/wayland/portal.h"
#include "platform/x11/browser_windows.h"
#include "platform/x11/randr.h"

namespace ostrel {
namespace {

constexpr int64_t kMonitorListLifeMs = 1500;
constexpr size_t kRememberedAnswers = 32;

int32_t f32_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t f32_to_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v > 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// The geometry of one output from a monitor list and a scale reading.
DisplayInfo geometry_from(const Result<std::vector<MonitorRecord>>& monitors, const Result<float>& scale,
                          uint32_t id) {
  const float s = scale ? *scale : 1.0f;
  DisplayInfo info;
  info.id = id;
  info.scale = static_cast<double>(s);
  if (!monitors) return info;
  const MonitorRecord* m = find_monitor_of_output(*monitors, id);
  if (m == nullptr) return info;
  info.x = f32_to_i32(static_cast<float>(m->x) / s);
  info.y = f32_to_i32(static_cast<float>(m->y) / s);
  info.width = f32_to_u32(static_cast<float>(m->width) / s);
  info.height = f32_to_u32(static_cast<float>(m->height) / s);
  return info;
}

struct RememberedAnswer {
  std::optional<DisplayHint> hint;
  ResolvedDisplay answer;
};

struct DisplayCache {
  std::mutex mutex;
  // Set by clear_display_cache when the lock is busy: a capture worker stuck
  // on a hung server may hold it for as long as the server hangs, and the
  // failed capture that clears the cache must not wait for that.
  std::atomic<bool> clear_requested{false};
  bool poisoned = false;
  bool filled = false;
  std::vector<uint32_t> monitor_ids;
  WaitClock::time_point fill_time;
  // The clock that timed the fill: a list is fresh only on the same clock.
  WaitClock* fill_clock = nullptr;
  std::deque<RememberedAnswer> answers;
};

DisplayCache& display_cache() {
  static auto* cache = new DisplayCache();
  return *cache;
}

bool list_is_fresh(const DisplayCache& cache, WaitClock& clock) {
  if (!cache.filled || cache.fill_clock != &clock) return false;
  const auto now = clock.now();
  if (now < cache.fill_time) return true;
  const auto elapsed = now - cache.fill_time;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return secs.count() * 1000 + nanos.count() / 1000000 < kMonitorListLifeMs;
}

// Picks the monitor for a hint among the ids (not empty).
uint32_t choose_monitor(const std::vector<uint32_t>& ids, const std::optional<DisplayHint>& hint) {
  std::optional<std::vector<RectI32>> rects;
  auto physical_rects = [&]() -> const std::vector<RectI32>& {
    if (!rects) {
      rects.emplace();
      for (uint32_t id : ids) rects->push_back(physical_rect(monitor_geometry(id)));
    }
    return *rects;
  };
  if (hint) {
    if (auto i = most_overlapping(*hint, physical_rects())) return ids[*i];
  }
  if (auto browser = active_browser_outer_rect()) {
    if (auto i = most_overlapping(*browser, physical_rects())) return ids[*i];
  }
  if (auto monitors = x11_list_monitors()) {
    for (uint32_t id : ids) {
      const MonitorRecord* m = find_monitor_of_output(*monitors, id);
      if (m != nullptr && m->primary) return id;
    }
  }
  return ids.front();
}

void empty_locked(DisplayCache& cache) {
  cache.filled = false;
  cache.monitor_ids.clear();
  cache.answers.clear();
}

Result<ResolvedDisplay> resolve_locked(DisplayCache& cache, const std::optional<DisplayHint>& hint, WaitClock& clock) {
  if (cache.clear_requested.exchange(false)) empty_locked(cache);
  if (!list_is_fresh(cache, clock)) {
    auto ids = list_monitor_ids();
    if (!ids) return desktop_backend()->display_without_x_server(ids.error().text());
    cache.monitor_ids = std::move(*ids);
    cache.fill_time = clock.now();
    cache.fill_clock = &clock;
    cache.filled = true;
    cache.answers.clear();
  }
  for (const auto& remembered : cache.answers) {
    if (remembered.hint == hint) return remembered.answer;
  }
  if (cache.monitor_ids.empty()) return Error{ErrorKind::capture_failed, "no monitors"};
  const uint32_t id = choose_monitor(cache.monitor_ids, hint);
  const DisplayInfo info = monitor_geometry(id);
  ResolvedDisplay answer{info.scale, id, info.x, info.y};
  while (cache.answers.size() >= kRememberedAnswers) cache.answers.pop_front();
  cache.answers.push_back({hint, answer});
  return answer;
}

}  // namespace

Result<std::vector<uint32_t>> list_monitor_ids() {
  auto monitors = x11_list_monitors();
  if (!monitors) return monitors.error();
  std::vector<uint32_t> ids;
  for (const auto& m : *monitors) ids.insert(ids.end(), m.outputs.begin(), m.outputs.end());
  return ids;
}

DisplayInfo monitor_geometry(uint32_t id) {
  auto conn = X11Connection::open();
  if (!conn) {
    DisplayInfo info;
    info.id = id;
    return info;
  }
  return geometry_from(x11_list_monitors(*conn), x11_scale_factor(*conn), id);
}

RectI32 physical_rect(const DisplayInfo& info) {
  return RectI32{saturate_to_i32(info.x * info.scale), saturate_to_i32(info.y * info.scale),
                      saturate_to_i32(info.width * info.scale), saturate_to_i32(info.height * info.scale)};
}

int64_t overlap_area(const RectI32& rect, const RectI32& m) {
  // Edge sums wrap as 32-bit values do.
  auto add = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  };
  const int32_t left = std::max(rect.x, m.x);
  const int32_t right = std::min(add(rect.x, rect.width), add(m.x, m.width));
  const int32_t top = std::max(rect.y, m.y);
  const int32_t bottom = std::min(add(rect.y, rect.height), add(m.y, m.height));
  const int64_t w = int64_t{right} - left;
  const int64_t h = int64_t{bottom} - top;
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

std::optional<size_t> most_overlapping(const RectI32& rect, const std::vector<RectI32>& monitors) {
  std::optional<size_t> best;
  int64_t best_area = 0;
  for (size_t i = 0; i < monitors.size(); ++i) {
    int64_t area = overlap_area(rect, monitors[i]);
    if (area > 0 && area >= best_area) {
      best = i;
      best_area = area;
    }
  }
  return best;
}

Result<ResolvedDisplay> resolve_display(const std::optional<DisplayHint>& hint, WaitClock& clock) {
  auto& cache = display_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return Error{ErrorKind::capture_failed, "display cache poisoned"};
  try {
    return resolve_locked(cache, hint, clock);
  } catch (const std::exception&) {
    // An update cut short leaves the cache in no known state.
    cache.poisoned = true;
    return Error{ErrorKind::capture_failed, "display cache poisoned"};
  }
}

void clear_display_cache() {
  auto& cache = display_cache();
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The next resolution empties the cache before it looks at it.
    cache.clear_requested.store(true);
    return;
  }
  if (cache.poisoned) return;
  empty_locked(cache);
}

namespace {

uint64_t physical_size(double logical, double scale) {
  const double v = std::round(logical * scale);
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(v);
}

// The stream size the portal gave, making a session silently first when none
// was made yet and consent was given earlier (as a capture would).
StreamSize portal_geometry() {
  if (const StreamSize known = portal_stream_size(); known.width > 0 && known.height > 0) return known;
  std::unique_lock lock(portal_session_mutex());
  if (!session_cache()) {
    const auto marker = portal_service()->consent_marker_path();
    std::error_code ec;
    if (marker.empty() || !std::filesystem::exists(marker, ec)) return {};
    (void)ensure_portal_session(lock);
  }
  return portal_stream_size();
}


}  // namespace

// Its id is 0, which names no RandR output.
ResolvedDisplay portal_display() { return ResolvedDisplay{portal_frame_scale().value_or(1.0), 0, 0, 0}; }

HostReply portal_display_list(const std::string& x_error) {
  const StreamSize stream = portal_geometry();
  if (!(stream.width > 0 && stream.height > 0)) {
    return Error{ErrorKind::display_list_failed, x_error +
                 " — without an X server the display comes from the desktop portal's screen cast, which needs "
                 "access first: grant it in Ostrel Settings > Desktop Automation ('Request access')"};
  }
  const double s = portal_frame_scale().value_or(1.0);
  const auto width = static_cast<uint32_t>(std::min(stream.width, 4294967295.0));
  const auto height = static_cast<uint32_t>(std::min(stream.height, 4294967295.0));
  return Json::array({Json{{"dpi", finite_or_null(s * 96)},
                           {"height", height},
                           {"id", 0},
                           {"isPrimary", true},
                           {"name", ""},
                           {"physicalHeight", physical_size(height, s)},
                           {"physicalWidth", physical_size(width, s)},
                           {"scaleFactor", finite_or_null(s)},
                           {"width", width},
                           {"x", 0},
                           {"y", 0}}});
}

HostReply get_display_list() {
  auto ids = list_monitor_ids();
  if (!ids) return desktop_backend()->display_list_without_x_server(ids.error().text());
  Json list = Json::array();
  if (ids->empty()) return list;
  auto conn = X11Connection::open();
  Result<std::vector<MonitorRecord>> monitors = Error{"no connection"};
  Result<float> scale = Error{"no connection"};
  if (conn) {
    monitors = x11_list_monitors(*conn);
    scale = x11_scale_factor(*conn);
  }
  for (uint32_t id : *ids) {
    const DisplayInfo info = geometry_from(monitors, scale, id);
    const double s = info.scale;
    auto physical = [&](uint32_t logical) { return physical_size(logical, s); };
    const MonitorRecord* record = monitors ? find_monitor_of_output(*monitors, id) : nullptr;
    list.push_back(Json{{"dpi", finite_or_null(s * 96)},
                        {"height", info.height},
                        {"id", id},
                        {"isPrimary", record != nullptr && record->primary},
                        {"name", conn ? x11_output_name(conn->get(), id) : std::string()},
                        {"physicalHeight", physical(info.height)},
                        {"physicalWidth", physical(info.width)},
                        {"scaleFactor", finite_or_null(s)},
                        {"width", info.width},
                        {"x", info.x},
                        {"y", info.y}});
  }
  return list;
}

}  // namespace ostrel
