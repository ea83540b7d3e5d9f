#pragma once
// The application image built into the program (app/assets/icon.png, a
// 1024 x 1024 RGBA PNG): the window icon and the header logo.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "config/embedded_file.h"
#include "png/png_codec.h"

namespace ostrel {

// The embedded image file (defined by the generated source).
std::span<const EmbeddedFile> app_icon_files();

// The PNG bytes of the application image.
std::string_view app_icon_png();

// The image decoded to RGBA and scaled to size x size with the triangle
// filter; none when it cannot be decoded.
std::optional<RgbaImage> app_icon_rgba(uint32_t size);

}  // namespace ostrel
