#pragma once
// Rectangles: a top-left corner and a size. One template serves rectangles on
// the screen (signed 32-bit), areas inside an image (unsigned 32-bit),
// places that may lie far off (signed 64-bit) and rectangles read from JSON
// numbers (double).

#include <cstdint>

namespace ostrel {

template <class T>
struct BasicRect {
  T x{};
  T y{};
  T width{};
  T height{};
  bool operator==(const BasicRect&) const = default;
};

using RectI32 = BasicRect<int32_t>;
using RectU32 = BasicRect<uint32_t>;
using RectI64 = BasicRect<int64_t>;
using RectF64 = BasicRect<double>;

}  // namespace ostrel
