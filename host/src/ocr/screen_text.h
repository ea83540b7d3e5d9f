#pragma once
// The form of a screen image that the OCR engine reads: grey, with text on
// dark backgrounds turned into dark text on a light background, region by
// region, so that every line reads as dark on light.

#include <cstdint>
#include <vector>

#include "image/rgb_image.h"

namespace ostrel {

struct GreyImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows back to back
  uint8_t at(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

GreyImage prepare_screen_grey(const RgbImage& image);

}  // namespace ostrel
