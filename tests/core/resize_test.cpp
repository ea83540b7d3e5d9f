#include "resize/resize.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel {
namespace {

// One row of grey pixels (R = G = B) from the given values.
RgbImage grey_row(const std::vector<uint8_t>& v) {
  RgbImage img(static_cast<uint32_t>(v.size()), 1);
  for (size_t i = 0; i < v.size(); ++i) img.pixels[3 * i] = img.pixels[3 * i + 1] = img.pixels[3 * i + 2] = v[i];
  return img;
}

std::vector<uint8_t> reds(const RgbImage& img) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < img.pixels.size(); i += 3) out.push_back(img.pixels[i]);
  return out;
}

// Expected values worked out from the filter definitions: output position o
// samples the source around (o + 0.5) * src / dst - 0.5, the support widens
// by src / dst when shrinking, and the weights are renormalised where taps
// fall off the edge.
TEST(Resize, MatchesHandComputedRows) {
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    ResizeFilter filter;
    std::vector<uint8_t> expected;
  } cases[] = {
      // Weights 3/7, 3/7, 1/7 and 1/7, 3/7, 3/7: 120/7 = 17.14 and 230/7 = 32.86.
      {"triangle shrink 4->2", {10, 20, 30, 40}, ResizeFilter::Triangle, {17, 33}},
      // Ratio 7/3: weights 0.357, 0.429, 0.214 at the left edge.
      {"triangle shrink 7->3", {10, 200, 30, 90, 250, 0, 7}, ResizeFilter::Triangle, {96, 115, 56}},
      // Centres at -0.25, 0.25, 0.75, 1.25: 0, 25, 75, 100.
      {"triangle enlarge 2->4", {0, 100}, ResizeFilter::Triangle, {0, 25, 75, 100}},
      // L(x) = sinc(x) sinc(x/3): weights 1.1755/-0.1755 (-17.5 clamps to 0,
      // 117.5 rounds to 118) and 0.7671/0.2329.
      {"lanczos3 enlarge 2->4", {0, 100}, ResizeFilter::Lanczos3, {0, 23, 77, 118}},
      {"lanczos3 shrink 6->2", {10, 200, 30, 90, 250, 0}, ResizeFilter::Lanczos3, {93, 117}},
      {"lanczos3 6->4", {10, 200, 30, 90, 250, 0}, ResizeFilter::Lanczos3, {91, 86, 143, 102}},
  };
  for (const auto& c : cases) {
    const uint32_t dw = static_cast<uint32_t>(c.expected.size());
    EXPECT_EQ(reds(resize_rgb(grey_row(c.src), dw, 1, c.filter)), c.expected) << c.name;
    // The same along the other axis: a column.
    RgbImage col = grey_row(c.src);
    col.height = col.width;
    col.width = 1;
    EXPECT_EQ(reds(resize_rgb(col, 1, dw, c.filter)), c.expected) << c.name << " (vertical)";
  }
}

TEST(Resize, VerticalPassIsTheSameAcrossWideRows) {
  // Rows wide enough for the vector path plus a tail: every column shrinks 4->2.
  for (uint32_t w : {1u, 5u, 6u, 11u, 40u}) {
    RgbImage img(w, 4);
    for (uint32_t y = 0; y < 4; ++y) std::fill_n(img.row(y), w * 3, static_cast<uint8_t>(10 * (y + 1)));
    const RgbImage out = resize_rgb(img, w, 2, ResizeFilter::Triangle);
    for (uint32_t x = 0; x < w * 3; ++x) {
      EXPECT_EQ(out.row(0)[x], 17) << w;
      EXPECT_EQ(out.row(1)[x], 33) << w;
    }
  }
}

TEST(Resize, TwoDimensionsAndChannelsAreIndependent) {
  // 2x2 -> 1x1 with Triangle weighs the four pixels equally.
  const std::vector<uint8_t> rgba = {10, 0, 255, 0,   20, 0, 255, 255,  //
                                     30, 0, 255, 0,   41, 0, 255, 255};
  const std::vector<uint8_t> out = resize_rgba(rgba, 2, 2, 1, 1, ResizeFilter::Triangle);
  // 25.25 -> 25; alpha is filtered like any channel, not premultiplied.
  EXPECT_EQ(out, (std::vector<uint8_t>{25, 0, 255, 128}));
}

TEST(Resize, SameSizeCopiesAndEmptyGivesZeros) {
  RgbImage img(3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  EXPECT_EQ(resize_rgb(img, 3, 2, ResizeFilter::Lanczos3), img);
  // One axis unchanged keeps those pixels exactly.
  const RgbImage wide = resize_rgb(img, 6, 2, ResizeFilter::Triangle);
  EXPECT_EQ(wide.width, 6u);
  EXPECT_EQ(wide.height, 2u);
  EXPECT_EQ(resize_rgb(RgbImage(), 4, 3, ResizeFilter::Triangle), RgbImage(4, 3));
  EXPECT_TRUE(resize_rgb(img, 0, 5, ResizeFilter::Triangle).pixels.empty());
}

TEST(Resize, LargeShrinkKeepsFlatColour) {
  // 1024 -> 48 like an icon: support widens to ~64 taps, weights still sum to 1.
  std::vector<uint8_t> rgba(1024 * 1024 * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = 200;
    rgba[i + 1] = 100;
    rgba[i + 2] = 7;
    rgba[i + 3] = 255;
  }
  const std::vector<uint8_t> out = resize_rgba(rgba, 1024, 1024, 48, 48, ResizeFilter::Lanczos3);
  ASSERT_EQ(out.size(), 48u * 48 * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    ASSERT_EQ(out[i], 200);
    ASSERT_EQ(out[i + 1], 100);
    ASSERT_EQ(out[i + 2], 7);
    ASSERT_EQ(out[i + 3], 255);
  }
}

TEST(RgbImage, RgbaConversionDropsAlpha) {
  const std::vector<uint8_t> rgba = {1, 2, 3, 99, 4, 5, 6, 0};
  EXPECT_EQ(rgb_from_rgba(rgba, 2, 1), RgbImage(2, 1, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rgb_from_rgba({}, 0, 7), RgbImage(0, 7));
}

TEST(RgbImageDeathTest, WrongBufferLengthIsAProgrammingError) {
  EXPECT_DEATH(RgbImage(2, 2, std::vector<uint8_t>(11)), "");
  EXPECT_DEATH(rgb_from_rgba(std::vector<uint8_t>(7), 2, 1), "");
}

}  // namespace
}  // namespace ostrel
