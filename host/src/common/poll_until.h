#pragma once
// The one loop of every wait on the screen: look at once, then again after
// each interval, until a look says done, the stop is requested or the time is
// up. The pause is the clock's stoppable one, so a stop ends the wait within
// one interval, and a wait that sees nothing lasts its whole limit: its last
// look comes when the limit is reached or, since the interval is not
// shortened near the end, up to one interval after it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <type_traits>

#include "common/result.h"
#include "common/stop_error.h"
#include "common/wait_clock.h"

namespace ostrel {

// What a look tells the loop.
enum class PollStep { again, done };

// How a wait ended when it was not stopped and no look failed.
struct PollEnd {
  bool done = false;        // a look said done; else the limit was reached
  uint64_t elapsed_ms = 0;  // from the start to the end of the last look
};

// Told after every look that leaves the wait going: the whole milliseconds
// waited so far. Callers show it (a run's status line).
using WaitProgress = std::function<void(uint64_t elapsed_ms)>;

// Milliseconds as a duration, saturated so that the clock's arithmetic never
// overflows.
inline std::chrono::milliseconds saturated_ms(uint64_t ms) {
  constexpr uint64_t kLongest = uint64_t{1} << 40;  // far beyond any real wait
  return std::chrono::milliseconds(static_cast<int64_t>(ms < kLongest ? ms : kLongest));
}

// Looks with `probe` (answering Result<PollStep>) at once and after every
// pause until it says done, it fails (its error is answered), `stop` is
// requested (the stop error; also when it already is, before any look), or
// `limit` has passed at the end of a look. `interval` is the pause: a
// duration, or a callable answering the next pause for waits whose looks fall
// due at times of their own.
template <class Interval, class Probe>
Result<PollEnd> poll_until(WaitClock& clock, std::stop_token stop, std::chrono::milliseconds limit,
                           Interval interval, Probe&& probe, const WaitProgress& progress = {}) {
  if (stop.stop_requested()) return stop_error();
  const auto start = clock.now();
  for (;;) {
    Result<PollStep> step = probe();
    if (!step) return step.error();
    const uint64_t elapsed = whole_ms_between(start, clock.now());
    if (*step == PollStep::done) return PollEnd{true, elapsed};
    if (limit.count() <= 0 || elapsed >= static_cast<uint64_t>(limit.count())) return PollEnd{false, elapsed};
    if (progress) progress(elapsed);
    WaitClock::duration pause;
    if constexpr (std::is_invocable_v<Interval&>) {
      pause = interval();
    } else {
      pause = interval;
    }
    if (!clock.sleep_unless_stopped(stop, pause)) return stop_error();
  }
}

}  // namespace ostrel
