#pragma once
// Saturating and rounding conversions between number types: values beyond
// the target range become its nearest end, NaN becomes 0.

#include <cstdint>

namespace ostrel {

int64_t saturating_add(int64_t a, int64_t b);

// Clamped to the signed 32-bit range.
int32_t clamp_to_i32(int64_t v);

// Narrowing to 32 bits keeps the low 32 bits.
inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Fractions cut toward zero.
int64_t saturate_to_i64(double v);
int32_t saturate_to_i32(double v);
uint32_t saturate_to_u32(double v);  // negatives give 0

// Half away from zero.
int64_t round_to_i64(double v);
int32_t round_to_i32(double v);
uint32_t round_to_u32(double v);  // negatives give 0

}  // namespace ostrel
