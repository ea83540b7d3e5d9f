#pragma once
// The pixel buffers every component works on: RGB8 (searches, OCR, colour
// regions), RGBA8 (captures as they arrive) and grey (the OCR's prepared
// pages), one template for all, with the few conversions between them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "image/rect.h"

namespace ostrel {

// Byte length of a tight buffer of w x h pixels with this many channels;
// aborts when it does not fit in memory's address range.
size_t tight_length(uint32_t w, uint32_t h, uint32_t channels);

// A tight 8-bit buffer: rows top to bottom, pixels left to right, `Channels`
// bytes per pixel (red, green, blue, then alpha when there are four), no
// padding between rows; sRGB.
template <uint32_t Channels>
struct PixelImage {
  static constexpr uint32_t kChannels = Channels;

  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  PixelImage() = default;
  // Zero-filled image of the given size (black; transparent with alpha).
  PixelImage(uint32_t w, uint32_t h);
  // Takes the buffer as it is; a length other than w * h * Channels aborts.
  PixelImage(uint32_t w, uint32_t h, std::vector<uint8_t> px);

  bool empty() const { return width == 0 || height == 0; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t{y} * width * Channels; }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t{y} * width * Channels; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * Channels; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t{x} * Channels; }

  bool operator==(const PixelImage&) const = default;
};

using GreyImage = PixelImage<1>;
using RgbImage = PixelImage<3>;
using RgbaImage = PixelImage<4>;

extern template struct PixelImage<1>;
extern template struct PixelImage<3>;
extern template struct PixelImage<4>;

// Aborts unless the buffer length is width * height * channels. A wrong
// length is a bug in the caller, and reading past it would be worse than
// stopping.
template <uint32_t Channels>
void require_tight(const PixelImage<Channels>& image) {
  if (image.pixels.size() != tight_length(image.width, image.height, Channels)) std::abort();
}

// A copy of the pixels the rectangle covers. The rectangle must lie inside
// the image; callers clamp it first. A width or height of 0 gives an empty
// (0 x 0) image.
RgbImage crop_image(const RgbImage& image, const RectU32& rect);
RgbaImage crop_image(const RgbaImage& image, const RectU32& rect);

// The same for a rectangle given by its corner and size.
RgbaImage crop_rgba(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Drops the alpha byte of a tight RGBA8 buffer (width * height * 4 bytes,
// anything else aborts).
RgbImage rgb_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

// The RGB pixels of the part of an RGBA image the rectangle covers, in one
// pass; the rectangle must lie inside the image.
RgbImage rgb_crop(const RgbaImage& image, const RectU32& rect);

}  // namespace ostrel
