#pragma once
// Connected areas of a pixel mask, labelled run by run.

#include <cstdint>
#include <vector>

namespace ostrel {

struct Component {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;  // one past the last column
  uint32_t bottom = 0;
  uint32_t pixels = 0;
  uint32_t width() const { return right - left; }
  uint32_t height() const { return bottom - top; }
};

inline constexpr uint32_t kNoComponent = UINT32_MAX;

// The root of `i` in a union-find forest of parent links, halving the path
// on the way.
uint32_t find_root(std::vector<uint32_t>& parent, uint32_t i);

// Labels the connected areas of the set (non-zero) pixels of a width x height
// mask, with diagonal neighbours joined or not. Answers each area's extent;
// *labels, when given, gets each pixel's area (kNoComponent where unset).
std::vector<Component> label_components(const std::vector<uint8_t>& mask, uint32_t width, uint32_t height,
                                        bool diagonal, std::vector<uint32_t>* labels);

// How an area's pixels spread round their middle: along the main axis and
// across it, in pixels, as the length and thickness of a straight bar of
// those pixels would be, and how far the main axis leans from upright.
struct AreaSpread {
  double length = 0;
  double thickness = 0;
  double lean = 0;  // radians: 0 upright, pi / 2 lying
};

// The spread of the area `id` of the labels (width pixels a row), within its box.
AreaSpread area_spread(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id);

// Whether an area of that spread is a straight line too thin and long for
// the stroke of a glyph: a rule or a line of a drawing, at any slant.
bool drawn_line(const AreaSpread& spread);

// Twice the radius of the largest disc that the area `id` holds, in pixels
// (chamfer distances): the width of its thickest part.
double widest_part(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id);

// The share of its convex hull (taken round its pixels' squares) that the
// area `id` fills.
double hull_fill(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id);

// The pixels of the area's box (width x height, rows back to back) that
// the area `id` encloses: not its own, and not reached from the box's sides
// through pixels not its own (the counter of an o).
std::vector<uint8_t> enclosed_by(const std::vector<uint32_t>& labels, uint32_t width, const Component& area,
                                 uint32_t id);

// Whether the area `id` encloses any pixel.
bool has_hole(const std::vector<uint32_t>& labels, uint32_t width, const Component& area, uint32_t id);

}  // namespace ostrel
