#pragma once
// Tight RGBA8 pixels: the form in which every capture arrives.

#include <cstdint>
#include <vector>

namespace ostrel {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // width * height * 4 bytes, red, green, blue, alpha; rows back to back; sRGB.
  std::vector<uint8_t> pixels;
};

// A copy of the pixels from (x, y) to (x + width - 1, y + height - 1). The
// rectangle must lie inside the image; callers clamp it first. A width or
// height of 0 gives an empty image.
RgbaImage crop_rgba(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace ostrel
