#include "backend/rgba_image.h"

#include <cstring>

namespace ostrel {

RgbaImage crop_rgba(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  RgbaImage out;
  if (width == 0 || height == 0) return out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t{width} * height * 4);
  const size_t src_stride = size_t{image.width} * 4;
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* src = image.pixels.data() + (size_t{y} + row) * src_stride + size_t{x} * 4;
    std::memcpy(out.pixels.data() + row * row_bytes, src, row_bytes);
  }
  return out;
}

}  // namespace ostrel
