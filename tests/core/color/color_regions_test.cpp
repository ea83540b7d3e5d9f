/*
 * Tests colour-region detection, reading-order sorting, outlined-rectangle search and hex
 * conversion on white pictures painted with fill and frame. Small scenes have hand-written
 * expected rectangles. On random scenes, find_outlined_rect must agree with
 * outlined_rect_by_the_letter, a literal candidate-list walk, on every picture, ties included. The
 * fixed seed makes the 300 random pictures the same on every run.
 */
#include <gtest/gtest.h>

#include <random>

#include "color/color_regions.h"

namespace ostrel {
namespace {

constexpr RgbColor kRed{255, 0, 0};
constexpr RgbColor kGreen{0, 255, 0};

// Writes the colour into every pixel of the w by h block at (x, y) without clipping, so the block
// must lie inside the image.
void fill(RgbImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h, RgbColor c) {
  for (uint32_t j = y; j < y + h; ++j) {
    for (uint32_t i = x; i < x + w; ++i) {
      uint8_t* p = image.at(i, j);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

// Draws a one-pixel outline whose outer edge is exactly the given rectangle, so a detected box
// equals the arguments; the corners are painted twice.
void frame(RgbImage& image, uint32_t x, uint32_t y, uint32_t w, uint32_t h, RgbColor c) {
  fill(image, x, y, w, 1, c);
  fill(image, x, y + h - 1, w, 1, c);
  fill(image, x, y, 1, h, c);
  fill(image, x + w - 1, y, 1, h, c);
}

RgbImage white(uint32_t w, uint32_t h) {
  RgbImage image(w, h);
  // Every byte is 255, so every pixel is white; only the tolerance-255 case below matches it.
  std::fill(image.pixels.begin(), image.pixels.end(), 255);
  return image;
}

TEST(DetectColorRegions, ConnectivityMinimumsAndOrder) {
  RgbImage image = white(120, 80);
  fill(image, 10, 10, 10, 10, kRed);
  fill(image, 20, 20, 10, 10, kRed);  // touches the first only at a corner
  fill(image, 50, 40, 2, 2, kRed);    // below the default minimum
  frame(image, 70, 5, 30, 20, kRed);  // a ring: one region, the hole inside its box
  fill(image, 85, 12, 4, 4, kRed);    // inside the hole, not connected to the ring
  // Four regions. The squares meeting diagonally at (19,19) and (20,20) stay apart, the 2 by 2
  // square is under the 3 by 3 minimum, and the ring's box contains the square in its hole. The
  // order is by y, then x: the ring at y 5, then y 10, 12 and 20.
  EXPECT_EQ(detect_color_regions(image, kRed, 0, 3, 3),
            (std::vector<RectU32>{{70, 5, 30, 20}, {10, 10, 10, 10}, {85, 12, 4, 4}, {20, 20, 10, 10}}));
  // A minimum of 0 counts as 1, so the small square shows up.
  auto all = detect_color_regions(image, kRed, 0, 0, 0);
  // With a minimum of 0 there are five regions, and the square at y 40 has the largest top edge,
  // so it sorts last.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back(), (RectU32{50, 40, 2, 2}));
  // Minimums larger than the image give nothing.
  EXPECT_TRUE(detect_color_regions(image, kRed, 0, 121, 1).empty());
}

TEST(DetectColorRegions, ReadingOrderIsYThenX) {
  RgbImage image = white(100, 40);
  fill(image, 5, 12, 5, 5, kRed);
  fill(image, 50, 10, 5, 5, kRed);
  fill(image, 30, 12, 5, 5, kRed);
  // The top edge decides first: the square at y 10 leads even though its x of 50 is largest, and
  // the two at y 12 follow in x order.
  EXPECT_EQ(detect_color_regions(image, kRed, 0, 3, 3),
            (std::vector<RectU32>{{50, 10, 5, 5}, {5, 12, 5, 5}, {30, 12, 5, 5}}));

  std::vector<RectU32> regions = {{9, 5, 1, 1}, {3, 5, 2, 2}, {3, 5, 7, 7}, {0, 9, 1, 1}, {1, 0, 1, 1}};
  sort_regions_reading_order(regions);
  EXPECT_EQ(regions, (std::vector<RectU32>{{1, 0, 1, 1}, {3, 5, 2, 2}, {3, 5, 7, 7}, {9, 5, 1, 1}, {0, 9, 1, 1}}));
}

TEST(DetectColorRegions, ToleranceIsPerChannelAndInclusive) {
  RgbImage image = white(30, 10);
  fill(image, 0, 0, 5, 5, RgbColor{245, 10, 0});   // 10 off on two channels
  fill(image, 10, 0, 5, 5, RgbColor{255, 0, 11});  // 11 off on one channel
  // The first block is 10 off on both red and green but matches at tolerance 10, so channels are
  // checked one by one, not summed. The second block is 11 off on blue and needs 11.
  EXPECT_EQ(detect_color_regions(image, kRed, 10, 3, 3), (std::vector<RectU32>{{0, 0, 5, 5}}));
  EXPECT_EQ(detect_color_regions(image, kRed, 11, 3, 3).size(), 2u);
  EXPECT_TRUE(detect_color_regions(image, kRed, 0, 3, 3).empty());
  // Colours above the target count as much as those below.
  fill(image, 20, 0, 5, 5, RgbColor{100, 110, 90});
  EXPECT_EQ(detect_color_regions(image, RgbColor{100, 100, 100}, 10, 3, 3), (std::vector<RectU32>{{20, 0, 5, 5}}));
  // The widest tolerance matches every pixel: one region, the whole image.
  EXPECT_EQ(detect_color_regions(image, kGreen, 255, 3, 3), (std::vector<RectU32>{{0, 0, 30, 10}}));
}

TEST(DetectColorRegions, EmptyImagesAndHugeRegions) {
  EXPECT_TRUE(detect_color_regions(RgbImage(0, 5), kRed, 255, 1, 1).empty());
  EXPECT_TRUE(detect_color_regions(RgbImage(5, 0), kRed, 255, 1, 1).empty());
  // A single serpentine region of millions of pixels: the fill must not recurse.
  RgbImage image(2000, 2000);
  // Even rows are full red lines. Each odd row has one connector pixel, alternating between x 1999
  // and x 0 with (y / 2) % 2, so all rows form one path of about 2 million pixels whose box is the
  // whole image.
  for (uint32_t y = 0; y < 2000; y += 2) {
    fill(image, 0, y, 2000, 1, kRed);
    fill(image, (y / 2) % 2 == 0 ? 1999 : 0, y + 1, 1, 1, kRed);
  }
  EXPECT_EQ(detect_color_regions(image, kRed, 0, 3, 3), (std::vector<RectU32>{{0, 0, 2000, 2000}}));
}

TEST(FindOutlinedRect, FramesAndBlocks) {
  RgbImage image = white(200, 120);
  frame(image, 30, 40, 40, 20, kGreen);
  EXPECT_EQ(find_outlined_rect(image, kGreen), (RectU32{30, 40, 40, 20}));
  // A larger filled block wins; the tolerance of 5 is inclusive.
  fill(image, 100, 10, 50, 30, RgbColor{5, 250, 5});
  EXPECT_EQ(find_outlined_rect(image, kGreen), (RectU32{100, 10, 50, 30}));
  // Red is now 6 off, beyond the tolerance, so the block stops counting and the frame wins again.
  fill(image, 100, 10, 50, 30, RgbColor{6, 255, 0});
  EXPECT_EQ(find_outlined_rect(image, kGreen), (RectU32{30, 40, 40, 20}));
  EXPECT_FALSE(find_outlined_rect(white(50, 50), kGreen));
  EXPECT_FALSE(find_outlined_rect(RgbImage(0, 0), kGreen));

  RgbImage block = white(100, 60);
  fill(block, 10, 5, 40, 20, kGreen);
  EXPECT_EQ(find_outlined_rect(block, kGreen), (RectU32{10, 5, 40, 20}));
}

TEST(FindOutlinedRect, EqualAreasGoToTheLaterOne) {
  RgbImage image = white(200, 120);
  // Both frames cover 600 pixels; the one the scan reaches later (larger y, then larger x) must
  // win.
  frame(image, 10, 50, 30, 20, kGreen);
  frame(image, 100, 10, 30, 20, kGreen);
  EXPECT_EQ(find_outlined_rect(image, kGreen), (RectU32{10, 50, 30, 20}));  // lower down
  RgbImage row = white(200, 60);
  frame(row, 100, 10, 20, 30, kGreen);
  frame(row, 10, 10, 30, 20, kGreen);
  EXPECT_EQ(find_outlined_rect(row, kGreen), (RectU32{100, 10, 20, 30}));  // same row, further right
}

// The walk exactly as written: a candidate list searched linearly. The library
// must pick the same rectangle on any picture.
std::optional<RectU32> outlined_rect_by_the_letter(const RgbImage& image, RgbColor c) {
  const uint32_t W = image.width, H = image.height;
  auto on = [&](int64_t x, int64_t y) {
    const uint8_t* p = image.at(uint32_t(x), uint32_t(y));
    // A pixel matches when every channel is within 5 of the target, bounds included.
    return std::abs(p[0] - c.r) <= 5 && std::abs(p[1] - c.g) <= 5 && std::abs(p[2] - c.b) <= 5;
  };
  // Counts matching pixels from (x, y) in steps of (dx, dy), stopping at the image edge, at the
  // first miss, or after limit steps.
  auto run = [&](int64_t x, int64_t y, int dx, int dy, int64_t limit) {
    uint32_t n = 0;
    while (n < limit && x >= 0 && y >= 0 && x < W && y < H && on(x, y)) {
      ++n;
      x += dx;
      y += dy;
    }
    return n;
  };
  std::vector<RectU32> list;
  // Keeps non-empty candidates only, each rectangle once, in the order first found.
  auto join = [&](RectU32 r) {
    if (r.width == 0 || r.height == 0) return;
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
  };
  for (uint32_t v = 0; v < H; ++v) {
    for (uint32_t u = 0; u < W; ++u) {
      if (!on(u, v)) continue;
      bool inside = false;
      // A pixel inside any earlier candidate starts no walk.
      for (const auto& r : list) inside |= u >= r.x && u < r.x + r.width && v >= r.y && v < r.y + r.height;
      if (inside) continue;
      // Clockwise walk: right along the top, down the right edge, left along the bottom, up the
      // left edge, with each side cut to the shorter of the two opposite runs. For the frame at
      // (30, 40) sized 40 by 20, the runs are 40, 20, 40 and 20, giving {30, 40, 40, 20}.
      uint32_t top = run(u, v, 1, 0, W - u);
      uint32_t right = run(u + top - 1, v, 0, 1, H - v);
      if (right > 0) {
        uint32_t bottom = run(u + top - 1, v + right - 1, -1, 0, u + top);
        uint32_t left = run(u, v + right - 1, 0, -1, v + right);
        if (bottom > 0 && left > 0) join({u, v, std::min(top, bottom), std::min(right, left)});
      }
      // Counter-clockwise walk from the same corner: down first, right along the bottom, up the
      // right edge, then left along the top.
      uint32_t left = run(u, v, 0, 1, H);
      uint32_t bottom = run(u, v + left - 1, 1, 0, W);
      if (bottom == 0) continue;
      uint32_t right2 = run(u + bottom - 1, v + left - 1, 0, -1, v + left);
      uint32_t top2 = run(u + bottom - 1, v, -1, 0, u + bottom);
      if (right2 > 0 && top2 > 0) join({u, v, std::min(bottom, top2), std::min(left, right2)});
    }
  }
  std::optional<RectU32> best;
  for (const auto& r : list) {
    // The largest area wins; >= gives equal areas to the later candidate.
    if (!best || r.width * r.height >= best->width * best->height) best = r;
  }
  return best;
}

TEST(FindOutlinedRect, AgreesWithTheLiteralWalkOnRandomPictures) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    // Sizes run from 5 to 44 by 5 to 34. Each shape starts inside the image and its size fits what
    // is left, so fill and frame stay in bounds.
    const uint32_t w = 5 + rng() % 40, h = 5 + rng() % 30;
    RgbImage image = white(w, h);
    const int shapes = 1 + static_cast<int>(rng() % 8);
    for (int s = 0; s < shapes; ++s) {
      const uint32_t x = rng() % w, y = rng() % h;
      const uint32_t rw = 1 + rng() % (w - x), rh = 1 + rng() % (h - y);
      if (rng() % 2) {
        frame(image, x, y, rw, rh, kGreen);
      } else {
        // White fills can erase parts of earlier shapes, which leaves broken outlines for both
        // walks.
        fill(image, x, y, rw, rh, rng() % 3 ? kGreen : RgbColor{255, 255, 255});
      }
    }
    // Speckle: single pixels of the colour and near it.
    for (int i = 0; i < 10; ++i) fill(image, rng() % w, rng() % h, 1, 1, RgbColor{3, 252, 1});
    ASSERT_EQ(find_outlined_rect(image, kGreen), outlined_rect_by_the_letter(image, kGreen)) << "round " << round;
  }
}

TEST(RgbToHexStrings, LowerCaseInBufferOrder) {
  RgbImage image(2, 2);
  fill(image, 0, 0, 1, 1, kRed);
  fill(image, 1, 0, 1, 1, RgbColor{255, 255, 255});
  fill(image, 0, 1, 1, 1, RgbColor{0x0a, 0xbc, 0xde});
  // Pixels come in row-major buffer order. Pixel (1, 1) was never painted and must read #000000,
  // so the test relies on a new image starting zeroed.
  EXPECT_EQ(rgb_to_hex_strings(image), (std::vector<std::string>{"#ff0000", "#ffffff", "#0abcde", "#000000"}));
  EXPECT_TRUE(rgb_to_hex_strings(RgbImage(0, 3)).empty());
}

}  // namespace
}  // namespace ostrel
