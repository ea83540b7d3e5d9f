#pragma once
// Finding the beacon strip on the screen: the beacon colour least seen on the
// screen already, the colour-region replies of the host, and the bar that
// moved between two samples above its fixed anchor.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/color_methods.h"
#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// A rectangle of a colour-region reply, in screen pixels.
struct RegionRect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const RegionRect&) const = default;
};

// The flip patch beside the beacon strip while the self-test's flip is set,
// and while it is clear, as 0xRRGGBB.
inline constexpr uint32_t kFlipPatchOn = 0x2ED2FF;
inline constexpr uint32_t kFlipPatchOff = 0xFF961E;

struct BeaconColour {
  std::string text;  // "#RRGGBB"
  std::array<uint8_t, 3> rgb{};
};

// The candidates, in the order they are tried.
std::span<const BeaconColour> beacon_colour_candidates();

struct BeaconColourChoice {
  size_t index = 0;  // into the candidates
  size_t look_alikes = 0;
};

// Counts each candidate's look-alikes with `count` and keeps the first with
// the fewest; a candidate without any ends the search.
BeaconColourChoice choose_beacon_colour(const std::function<size_t(const BeaconColour&)>& count);

// "self-test: beacon colour {} ({} on screen before painting it)".
std::string beacon_colour_line(const BeaconColourChoice& choice);

// The regions of a colour-region reply: every item with four numbers, each
// cut toward zero; other items are skipped.
std::vector<RegionRect> read_color_regions(const Json& regions);

// One colour count of the self-test: the regions of `colour` at least
// min_width x min_height pixels, on the screen or in `area` when given.
struct ColourRegionCount {
  std::string colour;  // "#RRGGBB"
  std::optional<RegionRect> area;
  int64_t min_width = 0;
  int64_t min_height = 0;
};

// The host's colour search of one count: tolerance 24, the area's corner
// kept on the screen (a negative coordinate becomes 0).
Result<ColorSearch> beacon_color_search(const ColourRegionCount& count);

// The beacon strip as the window paints it, in points from its top-left
// corner. It fits the window at its smallest width, so that the whole strip,
// flip patch included, is on the screen whatever the window's width.
struct BeaconStripLayout {
  static constexpr float kWidth = 380.0f;
  static constexpr float kHeight = 56.0f;
  static constexpr uint32_t kSweep = 300;  // the bar's positions: 0, 4, ... kSweep - 4
  static constexpr uint32_t kStep = 4;
  static constexpr float kBeaconTop = 16.0f;
  static constexpr float kBeaconWidth = 8.0f;
  static constexpr float kBeaconHeight = 24.0f;
  static constexpr float kAnchorTop = 48.0f;  // the anchor is at the left edge, as wide and tall as the bar is wide
  static constexpr float kFlipLeft = kWidth - 48.0f;
  static constexpr float kFlipWidth = 40.0f;
  static constexpr float kFlipHeight = 24.0f;
};

// The strip's sizes in pixels at `s` pixels per point.
struct BeaconGeometry {
  int64_t beacon_width = 0;   // 8 pt
  int64_t beacon_height = 0;  // 24 pt
  int64_t anchor_dy = 0;      // 32 pt from the bar's top to the anchor's
  int64_t span = 0;           // the bar's sweep plus 2 px
  int64_t max_move = 0;       // the largest move between two samples
  int64_t strip_width = 0;

  static BeaconGeometry at_scale(double s);
};

// Whether a rectangle of the first sample has the bar's size.
bool has_bar_size(const RegionRect& r, const BeaconGeometry& g);

struct BeaconFix {
  RegionRect beacon;
  RegionRect anchor;
};

// The bar of `second`: bar-sized, level with a bar of `first` at another
// place along its row, and with exactly one anchor below its sweep.
// `first` holds the first sample's bar-sized rectangles.
std::optional<BeaconFix> find_beacon(const std::vector<RegionRect>& first, const std::vector<RegionRect>& second,
                                     const BeaconGeometry& g);

}  // namespace ostrel
