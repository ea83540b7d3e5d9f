#pragma once
// PNG reading and writing for the whole program: header and density probe,
// decoding to 8-bit RGB or RGBA, encoding with a pixel-density (pHYs) chunk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "image/rgb_image.h"

namespace ostrel {

enum class PixelLayout { Rgb, Rgba };

inline int channel_count(PixelLayout layout) { return layout == PixelLayout::Rgb ? 3 : 4; }

struct PngDensity {
  uint32_t x = 0;     // pixels per unit
  uint32_t y = 0;
  uint8_t unit = 0;   // 1: metre, 0: unknown
};

// What a PNG says about itself before its first image data.
struct PngHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t bit_depth = 0;
  uint8_t color_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  uint8_t interlace = 0;
  std::optional<PngDensity> density;
};

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  std::vector<uint8_t> pixels;  // rows back to back, no padding
};

// True when the bytes begin with the PNG signature.
bool looks_like_png(std::span<const uint8_t> bytes);

// Reads the chunks up to the first image data. Errors carry the codec's text.
Result<PngHeader> read_png_header(std::span<const uint8_t> bytes);

// Decodes to 8 bits per sample in the given layout: palettes and grey are
// expanded, 16-bit samples reduced, alpha dropped or added as opaque.
// Data that is not PNG fails with "unsupported image format".
Result<DecodedImage> decode_png(std::span<const uint8_t> bytes, PixelLayout layout);

// The same, as images of the pixel-buffer family.
Result<RgbImage> decode_png_rgb(std::span<const uint8_t> bytes);
Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> bytes);

// Encodes 8-bit pixels (rows back to back) with a pHYs chunk of
// `pixels_per_metre` in both directions.
Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                                        PixelLayout layout, uint32_t pixels_per_metre);

// The density a picture of the screen is written with: the logical 96 dots
// per inch of a display at scale 1.
inline constexpr double kScreenShotDpi = 96.0;

// Pixels per metre for a density in dots per inch: round(dpi / 0.0254), half
// away from zero, clamped to the 32-bit range. 96 gives 3780.
uint32_t dpi_to_pixels_per_metre(double dpi);

}  // namespace ostrel
