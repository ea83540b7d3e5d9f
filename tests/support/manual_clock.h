#pragma once
// A wait clock for tests: its time moves only when the code under test
// pauses, by exactly the pause, so a wait of seconds runs as fast as its
// captures allow and its timing is exact. A hook called after every pause
// lets a test change the screen at a given moment of the wait.

#include <chrono>
#include <functional>
#include <utility>

#include "common/wait_clock.h"

namespace ostrel::test {

class ManualClock final : public WaitClock {
 public:
  using Hook = std::function<void(std::chrono::milliseconds elapsed)>;

  ManualClock() = default;
  explicit ManualClock(Hook after_pause) : after_pause_(std::move(after_pause)) {}

  time_point now() override { return now_; }

  void sleep_for(duration d) override {
    now_ += d;
    if (after_pause_) after_pause_(elapsed());
  }

  // Time passed since the clock was made.
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_);
  }

 private:
  // Far from the clock's epoch, so that nothing mistakes it for "no time".
  time_point start_ = time_point(std::chrono::hours(1000));
  time_point now_ = start_;
  Hook after_pause_;
};

}  // namespace ostrel::test
