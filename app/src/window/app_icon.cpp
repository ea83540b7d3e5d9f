#include "window/app_icon.h"

#include "resize/resize.h"

namespace ostrel {

std::string_view app_icon_png() {
  auto files = app_icon_files();
  return files.empty() ? std::string_view() : files.front().text;
}

std::optional<DecodedImage> app_icon_rgba(uint32_t size) {
  std::string_view png = app_icon_png();
  auto decoded = decode_png(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()), PixelLayout::Rgba);
  if (!decoded || decoded->width == 0 || decoded->height == 0) return std::nullopt;
  DecodedImage scaled;
  scaled.width = size;
  scaled.height = size;
  scaled.layout = PixelLayout::Rgba;
  scaled.pixels = resize_rgba(decoded->pixels, decoded->width, decoded->height, size, size, ResizeFilter::Triangle);
  return scaled;
}

}  // namespace ostrel
