#pragma once
// The wall clock as the capture records and the stream stamp it:
// milliseconds since the epoch, 0 for a clock set before the epoch.

#include <cstdint>

namespace ostrel {

// Whole milliseconds, truncated.
uint64_t wall_clock_ms();

// With the fraction.
double wall_clock_ms_f64();

}  // namespace ostrel
