#include "window/app_icon.h"

#include <utility>

#include "resize/resize.h"

namespace ostrel {

std::string_view app_icon_png() {
  auto files = app_icon_files();
  return files.empty() ? std::string_view() : files.front().text;
}

namespace {

// Decoded once for the process: the window icon and the header logo are
// both made from it, and decoding the large image is most of their cost.
const std::optional<RgbaImage>& decoded_app_icon() {
  static const std::optional<RgbaImage> decoded = []() -> std::optional<RgbaImage> {
    std::string_view png = app_icon_png();
    auto image = decode_png_rgba(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
    if (!image || image->empty()) return std::nullopt;
    return std::move(image.value());
  }();
  return decoded;
}

}  // namespace

std::optional<RgbaImage> app_icon_rgba(uint32_t size) {
  const auto& decoded = decoded_app_icon();
  if (!decoded) return std::nullopt;
  return RgbaImage(size, size,
                   resize_rgba(decoded->pixels, decoded->width, decoded->height, size, size, ResizeFilter::Triangle));
}

}  // namespace ostrel
