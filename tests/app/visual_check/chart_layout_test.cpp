/*
 * Checks chart_layout, which fits a 480 × 320 unit chart into a content rectangle. The scale is
 * min((width − 24) / 480, (height − 80) / 320), capped at 1 and not raised above a negative value,
 * and too_small is set below 0.45. At scale 1 the chart is centred, and its squares sit at fixed
 * unit offsets from its corner: anchors at 16, nonce cells at 104 + 8i, and patches at 48 + 64 per
 * column and 72 + 64 per row. Nonce bit i paints cell i black.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "visual_check/chart_layout.h"

namespace ostrel {
namespace {

TEST(ChartLayout, ScaleAndEnlargeHintFollowTheContentArea) {
  struct Case {
    float width;
    float height;
    float scale;
    bool hint;
  } cases[] = {
      {504, 400, 1.0f, false},
      {1920, 1080, 1.0f, false},  // never drawn larger than 1
      {240, 224, 0.45f, false},   // exactly the smallest scale allowed
      {240, 2000, 0.45f, false},
      {239, 400, 215.0f / 480.0f, true},
      {504, 223, 143.0f / 320.0f, true},  // the height decides
      {460, 740, 436.0f / 480.0f, false},  // the window's first size
      {10, 400, -14.0f / 480.0f, true},
  };
  for (const auto& c : cases) {
    const ChartLayout layout = chart_layout(ChartRect{0, 0, c.width, c.height}, 0);
    EXPECT_EQ(layout.scale, c.scale) << c.width << " x " << c.height;
    EXPECT_EQ(layout.too_small, c.hint) << c.width << " x " << c.height;
  }
  // An area of unknown size draws at full size rather than vanishing.
  EXPECT_EQ(chart_scale(NAN, NAN), 1.0f);
  EXPECT_EQ(chart_scale(NAN, 400), 1.0f);
}

TEST(ChartLayout, SquaresCentredWithNonceBitZeroLeftmost) {
  // 504 x 400 at (10, 20): scale 1, the chart's corner at (22, 60).
  const ChartRect content{10, 20, 504, 400};
  const ChartLayout one = chart_layout(content, 1);
  ASSERT_EQ(one.anchors.size(), 4u);
  ASSERT_EQ(one.cells.size(), 32u);
  ASSERT_EQ(one.patches.size(), 18u);
  auto corner = [](const ChartSquare& s) { return std::make_pair(s.x, s.y); };
  // Corner (22, 60) is 10 + (504 − 480)/2 and 20 + (400 − 320)/2; the first anchor is 16 units
  // further in each direction.
  EXPECT_EQ(corner(one.anchors[0]), std::make_pair(38.0f, 76.0f));
  // The last anchor is 424 units right of and 264 below the first, which are the spans that
  // read_chart in the on-screen test measures.
  EXPECT_EQ(corner(one.anchors[3]), std::make_pair(462.0f, 340.0f));
  EXPECT_EQ(one.anchors[3].side, 24.0f);
  EXPECT_EQ(corner(one.cells[0]), std::make_pair(126.0f, 84.0f));
  // Cell 31 is at 126 + 31 × 8 = 374.
  EXPECT_EQ(corner(one.cells[31]), std::make_pair(374.0f, 84.0f));
  // 22 + 48 + 64 = 134 and 60 + 72 + 64 = 196.
  EXPECT_EQ(corner(one.patches[7]), std::make_pair(134.0f, 196.0f));  // column 1, row 1
  EXPECT_EQ(one.patches[7].rgb, 0x0000FFu);
  EXPECT_EQ(one.patches[17].rgb, 0x204060u);

  struct Case {
    uint32_t nonce;
    std::vector<int> black;
  } cases[] = {{1u, {0}}, {0x80000000u, {31}}, {0u, {}}, {0x00000006u, {1, 2}}};
  for (const auto& c : cases) {
    const ChartLayout layout = chart_layout(content, c.nonce);
    for (int i = 0; i < 32; ++i) {
      const bool black = std::find(c.black.begin(), c.black.end(), i) != c.black.end();
      EXPECT_EQ(layout.cells[i].rgb, black ? kChartBlack : kChartWhite) << "nonce " << c.nonce << " cell " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel
