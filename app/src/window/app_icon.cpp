#include "window/app_icon.h"

#include "resize/resize.h"

namespace ostrel {

std::string_view app_icon_png() {
  auto files = app_icon_files();
  return files.empty() ? std::string_view() : files.front().text;
}

std::optional<RgbaImage> app_icon_rgba(uint32_t size) {
  std::string_view png = app_icon_png();
  auto decoded = decode_png_rgba(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
  if (!decoded || decoded->empty()) return std::nullopt;
  return RgbaImage(size, size,
                   resize_rgba(decoded->pixels, decoded->width, decoded->height, size, size, ResizeFilter::Triangle));
}

}  // namespace ostrel
