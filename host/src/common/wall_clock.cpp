/*
 * Reads the system clock as milliseconds since the epoch, whole or with the fraction, and answers
 * 0 when the clock is at or before the epoch.
 */
#include "common/wall_clock.h"

#include <chrono>

namespace ostrel {

uint64_t wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

double wall_clock_ms_f64() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() <= 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The count is split into whole seconds and leftover nanoseconds before converting to double. A
  // double holds about 16 significant digits, while a nanosecond count since the epoch has 19.
  double seconds = static_cast<double>(ns / 1000000000);
  double nanos = static_cast<double>(ns % 1000000000);
  return (seconds + nanos / 1e9) * 1000.0;
}

}  // namespace ostrel
