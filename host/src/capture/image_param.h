#pragma once
// Images inside JSON requests: {"data": base64 of a PNG file or of raw RGB
// pixels, "width"?, "height"?, "dpiX"?} turned into RGB pixels with a density.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "image/rgb_image.h"

namespace ostrel {

struct ImageParam {
  RgbImage image;
  double dpi = 96.0;  // from "dpiX", else the PNG's pHYs chunk, else 96
};

// `key` ("image", "pattern") names the parameter in the error texts; the
// caller reports a missing key itself.
Result<ImageParam> decode_image_param(const Json& value, std::string_view key);

// A PNG file's pixels with its density (the pHYs chunk, else 96); an image
// that does not decode is refused as decode_image_param refuses it.
Result<ImageParam> decode_png_param(std::span<const uint8_t> png, std::string_view key);

// Dots per inch for a pHYs density in pixels per metre: round(ppm * 0.0254),
// half away from zero.
double dpi_from_pixels_per_metre(uint32_t ppm);

}  // namespace ostrel
