#pragma once
// The reference chart that the window shows for the browser extension's
// visual check: its fixed definition, and where its squares go in a content
// area. The extension finds the chart by its four anchors, reads the nonce
// back from the row of cells and compares the colour patches.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "image/rect.h"

namespace ostrel {

// The chart's size in chart units.
inline constexpr float kChartWidth = 480.0f;
inline constexpr float kChartHeight = 320.0f;
// A smaller chart is too small to analyse: capture refuses it with the hint.
inline constexpr float kMinChartScale = 0.45f;
inline constexpr std::string_view kEnlargeHint = "Enlarge the desktop app window to show the entire chart.";
inline constexpr std::string_view kChartTitle = "Checking visual compatibility";
inline constexpr std::string_view kCancelCheckLabel = "Cancel check";
inline constexpr uint32_t kChartBlack = 0x000000;
inline constexpr uint32_t kChartWhite = 0xFFFFFF;

// What the painter reads of the chart definition.
struct ChartDefinition {
  std::vector<std::array<float, 2>> anchors;  // top-left corners, chart units
  std::vector<uint32_t> colors;               // 0xRRGGBB, in patch order
};

// The definition built into the program, read once.
const ChartDefinition& chart_definition();

// A rectangle in points.
using ChartRect = BasicRect<float>;

// One opaque square: top-left corner and side in points.
struct ChartSquare {
  float x = 0.0f;
  float y = 0.0f;
  float side = 0.0f;
  uint32_t rgb = 0;
};

struct ChartLayout {
  float scale = 0.0f;      // points per chart unit
  bool too_small = false;  // the enlarge hint applies
  std::vector<ChartSquare> anchors;
  std::vector<ChartSquare> cells;  // 32 nonce cells, bit 0 leftmost; black for a set bit
  std::vector<ChartSquare> patches;
};

// Points per chart unit in a content area of this size (points): the chart
// fits with 12 pt on each side and 80 pt for the title and the button, and
// is never drawn larger than 1.
float chart_scale(float width, float height);

// The chart centred in `content`.
ChartLayout chart_layout(const ChartRect& content, uint32_t nonce, const ChartDefinition& definition = chart_definition());

}  // namespace ostrel
