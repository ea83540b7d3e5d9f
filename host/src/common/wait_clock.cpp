/*
 * Provides the real steady clock behind WaitClock and a helper that measures whole milliseconds
 * between two of its times. The clock is a single instance that every caller shares.
 */
#include "common/wait_clock.h"

#include <thread>

#include "common/named_thread.h"

namespace ostrel {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  // sleep_for resumes after a signal for the time that is left.
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
  bool sleep_unless_stopped(std::stop_token stop, duration d) override {
    // Rounds up to whole milliseconds, so a remainder under a millisecond still waits: 1.2 ms
    // becomes 2 ms.
    return ostrel::sleep_unless_stopped(std::move(stop), std::chrono::ceil<std::chrono::milliseconds>(d));
  }
};

}  // namespace

WaitClock& steady_wait_clock() {
  // A function-local static, built on the first call and shared by every caller afterwards.
  static SteadyWaitClock clock;
  return clock;
}

uint64_t whole_ms_between(WaitClock::time_point from, WaitClock::time_point to) {
  if (to <= from) return 0;
  // duration_cast truncates toward zero, so 1.9 ms counts as 1.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace ostrel
