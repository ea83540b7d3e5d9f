#pragma once
// Searches for a colour rather than a template: connected areas of pixels
// close to a colour, and the largest rectangle outlined in one colour.
// Pure functions: no state, no threads, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/rect.h"
#include "image/rgb_image.h"

namespace ostrel {

struct RgbColor {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const RgbColor&) const = default;
};

// The tolerance of find_outlined_rect: each channel within 5 of the colour.
inline constexpr uint8_t kOutlineTolerance = 5;

// Bounding boxes (in the pixels of the searched image) of the 4-connected
// regions whose pixels are within `tolerance` of the colour on every channel
// (inclusive), at least min_width x min_height (a minimum of 0 counts as 1),
// in reading order. A buffer that is not tight aborts.
std::vector<RectU32> detect_color_regions(const RgbImage& image, RgbColor color, uint8_t tolerance,
                                          uint32_t min_width, uint32_t min_height);

// The largest rectangle whose four edges are runs of the colour (within
// kOutlineTolerance); a filled block counts too. On equal areas the one found
// later in row-major order wins. None when there is no such rectangle.
std::optional<RectU32> find_outlined_rect(const RgbImage& image, RgbColor color);

// Stable sort by y, then x.
void sort_regions_reading_order(std::vector<RectU32>& regions);

// "#rrggbb" (lower-case) for every pixel, in buffer order.
std::vector<std::string> rgb_to_hex_strings(const RgbImage& image);

}  // namespace ostrel
