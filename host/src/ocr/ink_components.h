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

}  // namespace ostrel
