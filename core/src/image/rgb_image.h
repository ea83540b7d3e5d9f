#pragma once
// The RGB8 pixel buffer every search works on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ostrel {

// Tight RGB8 buffer: rows top to bottom, pixels left to right, three bytes
// (red, green, blue) per pixel, no padding between rows.
struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  RgbImage() = default;
  // Black image of the given size.
  RgbImage(uint32_t w, uint32_t h);
  // Takes the buffer as it is; a length other than w * h * 3 aborts.
  RgbImage(uint32_t w, uint32_t h, std::vector<uint8_t> px);

  bool empty() const { return width == 0 || height == 0; }
  const uint8_t* row(uint32_t y) const { return pixels.data() + size_t{y} * width * 3; }
  uint8_t* row(uint32_t y) { return pixels.data() + size_t{y} * width * 3; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return row(y) + size_t{x} * 3; }
  uint8_t* at(uint32_t x, uint32_t y) { return row(y) + size_t{x} * 3; }

  bool operator==(const RgbImage&) const = default;
};

// Byte length of a tight buffer of w x h pixels with this many channels;
// aborts when it does not fit in memory's address range.
size_t tight_length(uint32_t w, uint32_t h, uint32_t channels);

// Aborts unless the buffer length is width * height * 3. A wrong length is a
// bug in the caller, and reading past it would be worse than stopping.
void require_tight(const RgbImage& image);

// Drops the alpha byte of a tight RGBA8 buffer (width * height * 4 bytes,
// anything else aborts).
RgbImage rgb_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace ostrel
