#pragma once
// The display rectangles as the application uses them, fetched from the host
// at most once every three seconds.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/wait_clock.h"
#include "common/host_reply.h"

namespace ostrel {

struct DisplayRect {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double scale = 1.0;  // always 1.0: callers work in the host's screen points
};

// The display's scale; 1.0 when it reports none that is above 0.
double usable_scale(const DisplayRect& display);

// The displays in the host's order; empty when the host fails or answers
// something other than a list. Never fails. Aged on `clock`.
std::vector<DisplayRect> cached_display_list(WaitClock& clock);
// On the steady wait clock.
std::vector<DisplayRect> cached_display_list();

// The display whose origin is exactly (0, 0), else the first one; nothing
// for an empty list.
std::optional<DisplayRect> primary_display(const std::vector<DisplayRect>& displays);

// One rectangle per element of a "get_display_list" answer.
std::vector<DisplayRect> display_rects_from_reply(const HostReply& reply);

// A display list reused while fewer than three whole seconds have passed
// since it was fetched. The fetch runs under the cache lock, so concurrent
// callers wait and then share the fresh list.
class DisplayListCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<HostReply()>;

  std::vector<DisplayRect> get(Clock::time_point now, const Fetch& fetch);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Clock::time_point, std::vector<DisplayRect>>> entry_;
};

}  // namespace ostrel
