#pragma once
// The display rectangles as the application uses them, fetched from the host
// at most once every three seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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
// something other than a list. Never fails. Aged on `clock`. A `stop` that
// comes while a stale list is fetched again ends the wait with the list as it
// was (empty before the first).
std::vector<DisplayRect> cached_display_list(WaitClock& clock, std::stop_token stop = {});
// On the steady wait clock.
std::vector<DisplayRect> cached_display_list(std::stop_token stop = {});

// The display whose origin is exactly (0, 0), else the first one; nothing
// for an empty list.
std::optional<DisplayRect> primary_display(const std::vector<DisplayRect>& displays);

// One rectangle per element of a "get_display_list" answer.
std::vector<DisplayRect> display_rects_from_reply(const HostReply& reply);

// A display list reused while fewer than three whole seconds have passed
// since it was fetched. One fetch runs at a time, on a thread of its own, and
// the callers that find the list stale wait for it and share its list: a
// caller's stop ends its own wait at once, even while the host waits on an X
// server that stopped answering.
class DisplayListCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Fetch = std::function<HostReply()>;

  DisplayListCache() : state_(std::make_shared<State>()) {}
  std::vector<DisplayRect> get(Clock::time_point now, const Fetch& fetch, std::stop_token stop = {});

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any fetched;
    std::optional<std::pair<Clock::time_point, std::vector<DisplayRect>>> entry;
    bool fetching = false;
    uint64_t fetches = 0;  // fetches ended so far
  };
  // Shared with the fetch's thread, which may outlive a caller that stopped.
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
