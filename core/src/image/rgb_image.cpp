#include "image/rgb_image.h"

#include <cstdlib>
#include <utility>

namespace ostrel {

size_t tight_length(uint32_t w, uint32_t h, uint32_t channels) {
  size_t n = 0;
  if (__builtin_mul_overflow(size_t{w}, size_t{h}, &n) || __builtin_mul_overflow(n, size_t{channels}, &n)) {
    std::abort();
  }
  return n;
}

RgbImage::RgbImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(tight_length(w, h, 3), 0) {}

RgbImage::RgbImage(uint32_t w, uint32_t h, std::vector<uint8_t> px) : width(w), height(h), pixels(std::move(px)) {
  require_tight(*this);
}

void require_tight(const RgbImage& image) {
  if (image.pixels.size() != tight_length(image.width, image.height, 3)) std::abort();
}

RgbImage rgb_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  const size_t count = tight_length(width, height, 1);
  if (rgba.size() != tight_length(width, height, 4)) std::abort();
  RgbImage out(width, height);
  const uint8_t* s = rgba.data();
  uint8_t* d = out.pixels.data();
  for (size_t i = 0; i < count; ++i, s += 4, d += 3) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  }
  return out;
}

}  // namespace ostrel
