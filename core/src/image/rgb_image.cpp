/*
 * Implements the tight pixel buffers declared in the header: a byte-length check that aborts on
 * overflow, the grey, RGB and RGBA instantiations, and the copies between them. Crops copy whole
 * rows, because rows are contiguous in both source and destination with no padding. The RGB
 * conversions copy three of every four source bytes. The crops never check that the rectangle lies
 * inside the image, so callers clamp it first.
 */
#include "image/rgb_image.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace ostrel {
namespace {

template <uint32_t Channels>
PixelImage<Channels> crop_pixels(const PixelImage<Channels>& image, const RectU32& rect) {
  // A zero width or height yields a default 0 x 0 image rather than, say, 5 x 0, so every empty
  // crop compares equal.
  if (rect.width == 0 || rect.height == 0) return {};
  PixelImage<Channels> out(rect.width, rect.height);
  // Computed in size_t so width * Channels cannot wrap in 32 bits; a 100-pixel-wide RGB crop
  // copies 300 bytes per row.
  const size_t row_bytes = size_t{rect.width} * Channels;
  for (uint32_t y = 0; y < rect.height; ++y) std::memcpy(out.row(y), image.at(rect.x, rect.y + y), row_bytes);
  return out;
}

}  // namespace

size_t tight_length(uint32_t w, uint32_t h, uint32_t channels) {
  size_t n = 0;
  // Both multiplications are checked in turn, so w * h can overflow as well as the final product
  // with channels.
  if (__builtin_mul_overflow(size_t{w}, size_t{h}, &n) || __builtin_mul_overflow(n, size_t{channels}, &n)) {
    std::abort();
  }
  return n;
}

template <uint32_t Channels>
PixelImage<Channels>::PixelImage(uint32_t w, uint32_t h)
    : width(w), height(h), pixels(tight_length(w, h, Channels), 0) {}

template <uint32_t Channels>
PixelImage<Channels>::PixelImage(uint32_t w, uint32_t h, std::vector<uint8_t> px)
    : width(w), height(h), pixels(std::move(px)) {
  require_tight(*this);
}

// These definitions match the extern template declarations in the header; a new channel count
// needs its own line here.
template struct PixelImage<1>;
template struct PixelImage<3>;
template struct PixelImage<4>;

RgbImage crop_image(const RgbImage& image, const RectU32& rect) { return crop_pixels(image, rect); }

RgbaImage crop_image(const RgbaImage& image, const RectU32& rect) { return crop_pixels(image, rect); }

RgbaImage crop_rgba(const RgbaImage& image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return crop_pixels(image, RectU32{x, y, width, height});
}

RgbImage rgb_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  // Also aborts if width * height alone overflows.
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

RgbImage rgb_crop(const RgbaImage& image, const RectU32& rect) {
  // A full-image rectangle takes the flat conversion, which checks the buffer length as well.
  if (rect.x == 0 && rect.y == 0 && rect.width == image.width && rect.height == image.height) {
    return rgb_from_rgba(image.pixels, image.width, image.height);
  }
  RgbImage out(rect.width, rect.height);
  for (uint32_t y = 0; y < rect.height; ++y) {
    // s advances 4 bytes per pixel while d advances 3.
    const uint8_t* s = image.at(rect.x, rect.y + y);
    uint8_t* d = out.row(y);
    for (uint32_t x = 0; x < rect.width; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return out;
}

}  // namespace ostrel
