#include "common/numbers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

int32_t clamp_to_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

int32_t saturate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

uint32_t saturate_to_u32(double v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

int64_t round_to_i64(double v) { return saturate_to_i64(std::round(v)); }

int32_t round_to_i32(double v) { return clamp_to_i32(round_to_i64(v)); }

uint32_t round_to_u32(double v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(round_to_i64(v), 0, std::numeric_limits<uint32_t>::max()));
}

}  // namespace ostrel
