/*
 * Fits images for an AI request under kAiPixelBudget. ai_image_scale works out the size to send,
 * and prepare_ai_image decodes the PNG, resizes it to that size when needed and encodes it again.
 * The result is base64 together with the scale, so coordinates in a reply can be mapped back to
 * the original image.
 */
#include "ai/ai_images.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/base64.h"
#include "png/png_codec.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

uint32_t to_u32_nearest(double v) {
  const double r = std::round(v);  // halves away from zero
  // Also catches NaN, since every comparison with NaN is false.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

bool fully_opaque(const std::vector<uint8_t>& rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return false;
  }
  return true;
}

}  // namespace

ImageScale ai_image_scale(uint32_t width, uint32_t height) {
  // Widening to 64 bits before the multiply keeps large dimensions from overflowing 32 bits.
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels <= kAiPixelBudget) return ImageScale{1.0, width, height};
  // One factor for both sides keeps the aspect ratio while the area drops to about the budget. For
  // 2000 x 1000 the factor is about 0.772, giving 1544 x 772.
  const double s = std::sqrt(static_cast<double>(kAiPixelBudget) / static_cast<double>(pixels));
  return ImageScale{s, to_u32_nearest(width * s), to_u32_nearest(height * s)};
}

Result<AiImage> prepare_ai_image(std::span<const uint8_t> png) {
  auto decoded = decode_png(png, PixelLayout::Rgba);
  if (!decoded) return Error{"image decode: " + decoded.error()};
  const ImageScale scale = ai_image_scale(decoded->width, decoded->height);
  // An image within the budget is sent as its original PNG bytes, not encoded again.
  if (scale.scale == 1.0) return AiImage{base64_encode(png), scale};

  std::vector<uint8_t> pixels = resize_rgba(decoded->pixels, decoded->width, decoded->height, scale.width,
                                            scale.height, ResizeFilter::Triangle);
  // Frees the decoded pixels before the encode.
  decoded->pixels = {};
  PixelLayout layout = PixelLayout::Rgba;
  if (fully_opaque(pixels)) {
    // Screenshots carry no transparency; three channels make a smaller file.
    size_t out = 0;
    // Compacts in place: the write index trails the read index, so each pixel is read before its
    // bytes are overwritten.
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[out++] = pixels[i];
      pixels[out++] = pixels[i + 1];
      pixels[out++] = pixels[i + 2];
    }
    pixels.resize(out);
    layout = PixelLayout::Rgb;
  }
  auto encoded = encode_png(pixels, scale.width, scale.height, layout, dpi_to_pixels_per_metre(96.0));
  if (!encoded) return Error{encoded.error()};
  return AiImage{base64_encode(*encoded), scale};
}

}  // namespace ostrel
