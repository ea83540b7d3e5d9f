#pragma once
// The time source and the pause of a wait loop. Every wait takes one: the
// host methods hand in the steady clock, tests a manual clock whose pauses
// only move its time on, so that a wait of seconds runs in microseconds and
// its timing can be checked exactly.

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace ostrel {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual time_point now() = 0;
  // Returns after `d` has passed on this clock.
  virtual void sleep_for(duration d) = 0;
  // As sleep_for, but a loop that ends with the program returns early once
  // `stop` is requested; false then.
  virtual bool sleep_unless_stopped(std::stop_token stop, duration d) {
    if (stop.stop_requested()) return false;
    sleep_for(d);
    return !stop.stop_requested();
  }
};

// The steady clock, with real pauses.
WaitClock& steady_wait_clock();

// Whole milliseconds from one time to a later one; 0 when `to` is earlier.
uint64_t whole_ms_between(WaitClock::time_point from, WaitClock::time_point to);

}  // namespace ostrel
