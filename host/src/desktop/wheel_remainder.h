#pragma once
// The wheel's fractional notches carried between pixel scrolls, kept for
// the process whichever back end plays the steps.

#include <cstdint>

namespace ostrel {

struct WheelRemainder {
  double x = 0;  // horizontal
  double y = 0;  // vertical
};

struct WheelNotches {
  int32_t x = 0;
  int32_t y = 0;
  WheelRemainder previous;  // the remainder before the call, to put back on failure
};

// The single steps of a signed count of notches: |n|; the most negative
// value counts as nothing, as it has no positive counterpart.
uint32_t repetitions(int32_t n);

// 100 pixels make one notch; the fraction is kept for the next call.
WheelNotches wheel_pixels_to_notches(double delta_x, double delta_y);
void restore_wheel_remainder(WheelRemainder remainder);
WheelRemainder current_wheel_remainder();

}  // namespace ostrel
