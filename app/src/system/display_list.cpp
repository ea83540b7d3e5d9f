#include "system/display_list.h"

#include "backend/displays.h"
#include "common/named_thread.h"

namespace ostrel {
namespace {

double number_member(const Json& element, std::string_view key) {
  return json_number_member(element, key).value_or(0.0);
}

}  // namespace

double usable_scale(const DisplayRect& display) { return display.scale > 0.0 ? display.scale : 1.0; }

std::optional<DisplayRect> primary_display(const std::vector<DisplayRect>& displays) {
  for (const DisplayRect& d : displays) {
    if (d.x == 0.0 && d.y == 0.0) return d;
  }
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

std::vector<DisplayRect> display_rects_from_reply(const HostReply& reply) {
  std::vector<DisplayRect> rects;
  if (!reply.ok() || !reply->is_array()) return rects;
  for (const Json& element : *reply) {
    rects.push_back(DisplayRect{number_member(element, "x"), number_member(element, "y"),
                                number_member(element, "width"), number_member(element, "height"), 1.0});
  }
  return rects;
}

std::vector<DisplayRect> DisplayListCache::get(Clock::time_point now, const Fetch& fetch, std::stop_token stop) {
  const std::shared_ptr<State> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->entry) {
    const auto& [filled, list] = *state->entry;
    if (now < filled || std::chrono::duration_cast<std::chrono::seconds>(now - filled).count() <= 2) return list;
  }
  const uint64_t seen = state->fetches;
  if (!state->fetching) {
    state->fetching = true;
    // Under the lock: the fetched list is everyone's from now on.
    const auto fill = [state, now](std::vector<DisplayRect> list) {
      state->entry.emplace(now, std::move(list));
      state->fetching = false;
      ++state->fetches;
      state->fetched.notify_all();
    };
    const Status started = start_named_thread(
        "display-list",
        [state, fetch, fill] {
          std::vector<DisplayRect> list = display_rects_from_reply(fetch());
          std::lock_guard guard(state->mutex);
          fill(std::move(list));
        },
        ThreadOptions{.exit = ThreadExit::left_running});
    if (!started) {
      // No thread to spare: the fetch runs here.
      lock.unlock();
      std::vector<DisplayRect> list = display_rects_from_reply(fetch());
      lock.lock();
      fill(std::move(list));
    }
  }
  state->fetched.wait(lock, stop, [&] { return state->fetches != seen; });
  return state->entry ? state->entry->second : std::vector<DisplayRect>{};
}

std::vector<DisplayRect> cached_display_list(WaitClock& clock, std::stop_token stop) {
  // Never destroyed: detached threads (a run's failsafe watch) may still ask
  // while the process exits.
  static DisplayListCache& cache = *new DisplayListCache;
  return cache.get(clock.now(), [] { return get_display_list(); }, std::move(stop));
}

std::vector<DisplayRect> cached_display_list(std::stop_token stop) {
  return cached_display_list(steady_wait_clock(), std::move(stop));
}

}  // namespace ostrel
