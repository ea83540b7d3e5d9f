#include "capture/image_param.h"

#include <cmath>
#include <string>

#include "common/base64.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

// A non-negative JSON integer's low 32 bits; 0 for anything else.
uint32_t size_hint(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint32_t>(v->get<int64_t>());
  return 0;
}

double density_of(const Json& value, std::span<const uint8_t> bytes) {
  if (const Json* dpi = json_member(value, "dpiX"); dpi != nullptr && dpi->is_number()) {
    const double d = dpi->get<double>();
    if (d > 0) return d;
  }
  if (auto header = read_png_header(bytes); header && header->density) {
    const PngDensity& density = *header->density;
    if (density.unit == 1 && density.x != 0) return dpi_from_pixels_per_metre(density.x);
  }
  return 96.0;
}

// The pixels of a PNG file; `width` and `height` are the raw size the bytes
// did not have, for the error text.
Result<RgbImage> decode_png_pixels(std::span<const uint8_t> bytes, std::string_view key, uint32_t width,
                                   uint32_t height) {
  auto decoded = decode_png_rgb(bytes);
  if (!decoded) {
    return Error::wrap(ErrorKind::bad_image,
                       std::string(key) + " is neither raw RGB of " + std::to_string(width) + "x" +
                           std::to_string(height) + "x3 bytes nor decodable",
                       decoded.error());
  }
  return std::move(*decoded);
}

}  // namespace

double dpi_from_pixels_per_metre(uint32_t ppm) { return std::round(static_cast<double>(ppm) * 0.0254); }

Result<ImageParam> decode_image_param(const Json& value, std::string_view key) {
  const Json* data = json_member(value, "data");
  if (data == nullptr || !data->is_string()) return Error::bad_params("missing '" + std::string(key) + ".data'");
  auto bytes = base64_decode(data->get_ref<const std::string&>());
  if (!bytes) return Error::wrap(ErrorKind::bad_params, "base64 decode failed", bytes.error());

  ImageParam out;
  out.dpi = density_of(value, *bytes);

  const uint32_t w = size_hint(value, "width");
  const uint32_t h = size_hint(value, "height");
  if (w > 0 && h > 0) {
    uint64_t product = 0;
    const bool overflow = __builtin_mul_overflow(uint64_t{w}, uint64_t{h}, &product) ||
                          __builtin_mul_overflow(product, uint64_t{3}, &product);
    // What a wrapping multiplication would give, to tell a wrap-around match apart.
    const uint64_t wrapped = uint64_t{w} * uint64_t{h} * uint64_t{3};
    if (wrapped == bytes->size()) {
      if (overflow) return Error::bad_image("raw size mismatch for " + std::string(key));
      out.image = RgbImage(w, h, std::move(*bytes));
      return out;
    }
  }

  OSTREL_TRY_ASSIGN(out.image, decode_png_pixels(*bytes, key, w, h));
  return out;
}

Result<ImageParam> decode_png_param(std::span<const uint8_t> png, std::string_view key) {
  ImageParam out;
  out.dpi = density_of(Json(), png);
  OSTREL_TRY_ASSIGN(out.image, decode_png_pixels(png, key, 0, 0));
  return out;
}

}  // namespace ostrel
