#pragma once
// Test images for the matching library and a plain reference correlation.

#include <cstdint>

#include "image/rgb_image.h"
#include "matching/template_match.h"

namespace ostrel::test_images {

RgbImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b);

RgbImage crop(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Pastes src into dst with its top-left corner at (x, y).
void paste(RgbImage& dst, const RgbImage& src, uint32_t x, uint32_t y);

// Noise, smooth gradients, flat patches and saturated pixels mixed.
RgbImage textured(uint32_t w, uint32_t h, uint32_t seed);

// textured() enlarged threefold: no detail finer than a few pixels.
RgbImage smooth(uint32_t w, uint32_t h, uint32_t seed);

// Something like a desktop: flat panels with borders, lines of small glyphs,
// icons and gradients.
RgbImage screen(uint32_t w, uint32_t h, uint32_t seed);

// Correlation the plain way: summed-area tables and cross sums in
// 64-bit floating point, one placement at a time.
ScoreMap reference_ncc(const RgbImage& haystack, const RgbImage& templ);

}  // namespace ostrel::test_images
