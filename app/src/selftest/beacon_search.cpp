/*
 * Picks the beacon colour, reads host colour-region replies into rectangles, builds the host
 * colour search for a count, and finds the moving beacon bar. find_beacon compares two samples'
 * rectangles against pixel sizes from BeaconGeometry::at_scale. Distances are taken in 128 bits,
 * so values near the int64 limits, which host replies may carry, cannot overflow.
 */
#include "selftest/beacon_search.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"

namespace ostrel {
namespace {

constexpr uint8_t kTolerance = 24;

// The candidates in the order they are tried; each entry's text and bytes name the same colour.
const BeaconColour kCandidates[] = {
    {"#00F078", {0x00, 0xF0, 0x78}}, {"#00C8FF", {0x00, 0xC8, 0xFF}}, {"#FF2EA6", {0xFF, 0x2E, 0xA6}},
    {"#FFE600", {0xFF, 0xE6, 0x00}}, {"#2E5BFF", {0x2E, 0x5B, 0xFF}}, {"#FF8A00", {0xFF, 0x8A, 0x00}},
};

// Host replies may carry any number; differences of saturated values must not overflow.
using Wide = __int128;

// The absolute difference in 128 bits: INT64_MAX minus INT64_MIN fits here, though it would not
// fit in int64_t.
Wide distance(Wide a, Wide b) {
  const Wide d = a - b;
  return d < 0 ? -d : d;
}

}  // namespace

std::span<const BeaconColour> beacon_colour_candidates() { return kCandidates; }

BeaconColourChoice choose_beacon_colour(const std::function<size_t(const BeaconColour&)>& count) {
  BeaconColourChoice chosen;
  for (size_t i = 0; i < std::size(kCandidates); ++i) {
    const size_t n = count(kCandidates[i]);
    // The first candidate is always taken, and a later one replaces it only with a strictly
    // smaller count, so ties keep the earlier one: counts 3, 1, 1, 0 choose index 3 and stop
    // there.
    if (i == 0 || n < chosen.look_alikes) chosen = BeaconColourChoice{i, n};
    if (n == 0) break;
  }
  return chosen;
}

std::string beacon_colour_line(const BeaconColourChoice& choice) {
  const std::string seen =
      choice.look_alikes > 0 ? std::to_string(choice.look_alikes) + " look-alike regions" : "not present";
  // choice.index must be below the number of candidates.
  return "self-test: beacon colour " + kCandidates[choice.index].text + " (" + seen + " on screen before painting it)";
}

std::vector<RegionRect> read_color_regions(const Json& regions) {
  std::vector<RegionRect> out;
  if (!regions.is_array()) return out;
  for (const Json& item : regions) {
    if (!item.is_object()) continue;
    std::optional<int64_t> v[4];
    const char* keys[4] = {"x", "y", "width", "height"};
    bool all = true;
    for (int i = 0; i < 4; ++i) {
      const Json* member = json_member(item, keys[i]);
      // A member that is missing or does not convert leaves its slot empty, and the item is
      // dropped; numbers are cut toward zero, so 12.9 gives 12.
      if (member != nullptr) v[i] = json_to_i64_truncated(*member);
      all = all && v[i].has_value();
    }
    if (all) out.push_back(RegionRect{*v[0], *v[1], *v[2], *v[3]});
  }
  return out;
}

Result<ColorSearch> beacon_color_search(const ColourRegionCount& count) {
  OSTREL_TRY_ASSIGN(const RgbColor color, parse_color_text(count.colour));
  // Minimum sizes clamp into 1..UINT32_MAX, so a zero or negative minimum asks for at least one
  // pixel.
  const auto size = [](int64_t n) { return static_cast<uint32_t>(std::clamp<int64_t>(n, 1, UINT32_MAX)); };
  ColorSearch search;
  search.color = color;
  search.tolerance = kTolerance;
  search.min_width = size(count.min_width);
  search.min_height = size(count.min_height);
  if (const auto& area = count.area) {
    // Only the corner is raised to 0; width and height pass through unchanged, so an area at x -10
    // of width 100 is searched from 0 with width 100.
    search.area = RectF64{static_cast<double>(std::max<int64_t>(area->x, 0)),
                          static_cast<double>(std::max<int64_t>(area->y, 0)), static_cast<double>(area->width),
                          static_cast<double>(area->height)};
  }
  return search;
}

BeaconGeometry BeaconGeometry::at_scale(double s) {
  BeaconGeometry g;
  using L = BeaconStripLayout;
  // Lengths round to the nearest pixel: at scale 1.5 the bar is 12 by 36, the anchor sits 48 below
  // the bar's top, and span is 452.
  g.beacon_width = saturate_to_i64(std::round(L::kBeaconWidth * s));
  g.beacon_height = saturate_to_i64(std::round(L::kBeaconHeight * s));
  g.anchor_dy = saturate_to_i64(std::round((L::kAnchorTop - L::kBeaconTop) * s));
  g.span = saturate_to_i64(std::round(L::kSweep * s)) + 2;
  // max_move and strip_width truncate instead of rounding: at scale 1.5, max_move is 450.
  g.max_move = saturate_to_i64(std::trunc(L::kSweep * s));
  g.strip_width = saturate_to_i64(std::trunc(L::kWidth * s));
  return g;
}

bool has_bar_size(const RegionRect& r, const BeaconGeometry& g) {
  // The size matches when width and height are each within 3 pixels of the bar's.
  return distance(r.width, g.beacon_width) <= 3 && distance(r.height, g.beacon_height) <= 3;
}

std::optional<BeaconFix> find_beacon(const std::vector<RegionRect>& first, const std::vector<RegionRect>& second,
                                     const BeaconGeometry& g) {
  for (const RegionRect& b : second) {
    if (!has_bar_size(b, g)) continue;
    // The bar counts as moved only when a first-sample rectangle lies on the same row at another
    // x, less than max_move away; a bar that stayed in place never matches.
    const bool moved = std::any_of(first.begin(), first.end(), [&](const RegionRect& a) {
      return a.y == b.y && a.x != b.x && distance(a.x, b.x) < g.max_move;
    });
    if (!moved) continue;
    const RegionRect* anchor = nullptr;
    int anchors = 0;
    for (const RegionRect& c : second) {
      const bool below = distance(c.y, Wide{b.y} + g.anchor_dy) <= 2;
      // The anchor is square: both of its sides are within 2 pixels of the bar's width.
      const bool square = distance(c.width, g.beacon_width) <= 2 && distance(c.height, g.beacon_width) <= 2;
      // The anchor's x must lie from span pixels left of the bar to 2 pixels right of it.
      const bool under_sweep = Wide{b.x} - g.span <= c.x && Wide{c.x} <= Wide{b.x} + 2;
      if (below && square && under_sweep) {
        anchor = &c;
        ++anchors;
      }
    }
    // Exactly one anchor is required; with none or several, this bar is passed over and the next
    // one is tried.
    if (anchors == 1) return BeaconFix{b, *anchor};
  }
  return std::nullopt;
}

}  // namespace ostrel
