#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "images_fixture.h"
#include "matching/template_match.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

using test_images::crop;
using test_images::paste;
using test_images::screen;
using test_images::textured;

double spread(const RgbImage& img) {
  double s = 0, q = 0;
  for (uint8_t v : img.pixels) {
    s += v;
    q += double(v) * v;
  }
  const double n = static_cast<double>(img.pixels.size());
  return std::sqrt(std::max(q / n - (s / n) * (s / n), 0.0));
}

SearchOptions options(float min_score, float scale = 1.0f, bool variation = false, uint64_t max_results = 16) {
  SearchOptions o;
  o.max_results = max_results;
  o.min_score = min_score;
  o.scale = scale;
  o.allow_size_variation = variation;
  return o;
}

TEST(SearchTemplate, CoarseToFineFindsTheDirectBestOnScreens) {
  std::mt19937 rng(42);
  int checked = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const RgbImage hay = screen(640, 400, seed);
    for (int attempt = 0, found = 0; found < 5 && attempt < 100; ++attempt) {
      const uint32_t tw = 64, th = 48 + attempt % 3 * 8;
      const uint32_t x = std::uniform_int_distribution<uint32_t>(0, hay.width - tw)(rng);
      const uint32_t y = std::uniform_int_distribution<uint32_t>(0, hay.height - th)(rng);
      const RgbImage tpl = crop(hay, x, y, tw, th);
      if (spread(tpl) < 20) continue;
      ++found;
      // Direct: the best cell of the full-size map (ties: any of them).
      const ScoreMap map = ncc_score_map(hay, tpl);
      float best = -2;
      for (float s : map.scores) best = std::max(best, s);
      const auto matches = search_template(hay, tpl, options(0.8f));
      ASSERT_FALSE(matches.empty()) << seed << " at " << x << "," << y;
      EXPECT_EQ(matches[0].score, best) << seed << " at " << x << "," << y;
      EXPECT_EQ(map.at(matches[0].x, matches[0].y), best);
      EXPECT_EQ(matches[0].width, tw);
      EXPECT_EQ(matches[0].height, th);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 15);
}

TEST(SearchTemplate, CoarseWindowsReachEveryEdge) {
  struct Case {
    const char* name;
    uint32_t W, H, tw, th, x, y;
  } cases[] = {
      {"left edge", 640, 400, 64, 64, 0, 200},
      {"coarse x 2", 640, 400, 64, 64, 9, 120},
      {"top-left corner", 640, 400, 64, 64, 1, 2},
      {"right edge", 640, 400, 64, 64, 576, 100},
      {"bottom-right corner", 640, 400, 64, 64, 576, 336},
      // The refinement window is exactly as wide (or tall) as the template.
      {"as wide as the haystack", 200, 1600, 200, 200, 0, 700},
      {"as tall as the haystack", 1600, 200, 200, 200, 900, 0},
  };
  for (const auto& c : cases) {
    const RgbImage hay = test_images::smooth(c.W, c.H, c.W + c.x);
    const RgbImage tpl = crop(hay, c.x, c.y, c.tw, c.th);
    const auto matches = search_template(hay, tpl, options(0.9f));
    if (matches.empty()) {
      ADD_FAILURE() << c.name << ": not found";
      continue;
    }
    EXPECT_EQ(matches[0].x, static_cast<int32_t>(c.x)) << c.name;
    EXPECT_EQ(matches[0].y, static_cast<int32_t>(c.y)) << c.name;
    EXPECT_FLOAT_EQ(matches[0].score, 1.0f) << c.name;
  }
}

// An icon with detail down to single pixels: what the quarter-size pass
// averages differently at each offset from its grid.
RgbImage fine_icon(uint32_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  RgbImage icon(size, size);
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      uint8_t* p = icon.at(x, y);
      const bool ink = byte(rng) < 100 || (x + y) % 5 == 0;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(ink ? byte(rng) / 4 : 160 + byte(rng) / 3);
    }
  }
  return icon;
}

TEST(SearchTemplate, ExactCopiesAreFoundAtEveryOffsetFromTheCoarseGrid) {
  // Each screen holds two copies: one at every offset from the quarter-size
  // grid in turn, one in the bottom-right corner.
  const uint32_t W = 402, H = 301;
  for (const uint32_t size : {48u, 64u, 37u}) {
    const RgbImage icon = fine_icon(size, size);
    for (uint32_t dy = 0; dy < 4; ++dy) {
      for (uint32_t dx = 0; dx < 4; ++dx) {
        RgbImage hay = screen(W, H, 5);
        const uint32_t at[2][2] = {{160 + dx, 120 + dy}, {W - size, H - size}};
        for (const auto& p : at) paste(hay, icon, p[0], p[1]);
        const ScoreMap map = ncc_score_map(hay, icon);
        const auto matches = search_template(hay, icon, options(0.8f));
        for (const auto& p : at) {
          const auto m = std::find_if(matches.begin(), matches.end(), [&](const MatchRect& m) {
            return m.x == static_cast<int32_t>(p[0]) && m.y == static_cast<int32_t>(p[1]);
          });
          if (m == matches.end()) {
            ADD_FAILURE() << size << " not found at " << p[0] << "," << p[1];
            continue;
          }
          EXPECT_EQ(m->score, map.at(p[0], p[1]));
          EXPECT_EQ(m->score, 1.0f);
          EXPECT_LT(m - matches.begin(), 2) << "a copy comes before every lesser match";
        }
      }
    }
  }
}

TEST(SearchAtScale, NarrowTemplatesAreSearchedDirectly) {
  // 15 x 100 on 600 x 400 would cost far more than the direct limit, yet the
  // result is the full map's peaks, in row-major order. A map of millions of
  // cells is scored in bands; plateaus (flat patches, threshold 0) and peaks
  // on band edges come out as from the whole map.
  struct Case {
    uint32_t W, H, tw, th;
    float threshold;
  } cases[] = {{600, 400, 15, 100, 0.5f}, {2100, 1500, 4, 3, 0.8f}, {2100, 1500, 4, 3, 0.0f}};
  for (const auto& c : cases) {
    const RgbImage hay = textured(c.W, c.H, 11);
    const RgbImage tpl = crop(hay, 300, 150, c.tw, c.th);
    const auto direct = pick_peaks(ncc_score_map(hay, tpl), c.tw, c.th, 0, 0, c.threshold, 1.0f);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(search_at_scale(hay, tpl, 1.0f, c.threshold), direct) << c.W << "x" << c.H << " " << c.threshold;
  }
}

TEST(SearchAtScale, TemplatesThatDoNotFitFindNothing) {
  const RgbImage hay = textured(60, 40, 2);
  EXPECT_TRUE(search_at_scale(hay, textured(61, 10, 3), 1.0f, 0.0f).empty());
  EXPECT_TRUE(search_at_scale(hay, textured(40, 30, 3), 1.5f, 0.0f).empty());  // 60 x 45 at this scale
  EXPECT_TRUE(search_template(hay, RgbImage(0, 5), options(-1.0f)).empty());
  EXPECT_TRUE(search_template(RgbImage(), textured(3, 3, 1), options(-1.0f)).empty());
}

TEST(SearchTemplate, CoarseThresholdIsLoweredButNotBelowPointThree) {
  EXPECT_FLOAT_EQ(coarse_threshold(0.9f), 0.75f);
  EXPECT_FLOAT_EQ(coarse_threshold(0.4f), 0.3f);
  EXPECT_FLOAT_EQ(coarse_threshold(0.8f), 0.65f);
}

TEST(SearchTemplate, ScaleListWithSizeVariation) {
  EXPECT_EQ(search_scales(options(0.8f, 1.2f)), std::vector<float>{1.2f});
  const auto s = search_scales(options(0.8f, 1.2f, true));
  ASSERT_EQ(s.size(), 5u);
  const float want[] = {1.2f, 1.08f, 1.14f, 1.26f, 1.32f};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], want[i], 1e-6) << i;
}

TEST(SearchTemplate, TemplateScaleChoosesTheFilter) {
  // 2000 columns show whether a resample happened (2000 * 1.0005 rounds to 2001).
  const RgbImage wide = textured(2000, 4, 5);
  EXPECT_EQ(template_at_scale(wide, 1.0005f), wide);
  const RgbImage tpl = textured(40, 30, 6);
  EXPECT_EQ(template_at_scale(tpl, 1.001f), resize_rgb(tpl, 40, 30, ResizeFilter::Lanczos3));
  EXPECT_EQ(template_at_scale(wide, 1.001f), resize_rgb(wide, 2002, 4, ResizeFilter::Lanczos3));
  EXPECT_NE(template_at_scale(wide, 1.001f), resize_rgb(wide, 2002, 4, ResizeFilter::Triangle));
  EXPECT_EQ(template_at_scale(tpl, 0.95f), resize_rgb(tpl, 38, 29, ResizeFilter::Triangle));  // 28.5 -> 29
  EXPECT_EQ(template_at_scale(tpl, 0.001f), resize_rgb(tpl, 1, 1, ResizeFilter::Triangle));
}

TEST(SearchTemplate, LargeScalesShrinkTheHaystackAndMapMatchesBack) {
  const RgbImage hay = screen(800, 600, 9);
  const float d = 1.05f * 1.2f;
  const uint32_t nw = static_cast<uint32_t>(std::lround(800 / d));
  const uint32_t nh = static_cast<uint32_t>(std::lround(600 / d));
  const RgbImage small = resize_rgb(hay, nw, nh, ResizeFilter::Triangle);
  // A template as the haystack shows it at 1/1.26 of its size.
  uint32_t sx = 301, sy = 203;
  RgbImage tpl = crop(small, sx, sy, 48, 48);
  for (uint32_t step = 0; spread(tpl) < 30 && step < 50; ++step) {
    sx = (sx + 37) % (nw - 48);
    sy = (sy + 23) % (nh - 48);
    tpl = crop(small, sx, sy, 48, 48);
  }
  const auto matches = search_template(hay, tpl, options(0.9f, 1.2f, true));
  ASSERT_FALSE(matches.empty());
  const MatchRect& m = matches[0];
  EXPECT_EQ(m.scale, d);
  EXPECT_FLOAT_EQ(m.score, 1.0f);
  EXPECT_EQ(m.x, static_cast<int32_t>(std::lround(sx * d)));
  EXPECT_EQ(m.y, static_cast<int32_t>(std::lround(sy * d)));
  EXPECT_EQ(m.width, 60u);  // 48 * 1.26 = 60.48
  EXPECT_EQ(m.height, 60u);
  for (const MatchRect& other : matches) {
    EXPECT_LE(other.score, m.score);
    if (other.scale == 1.1f * 1.2f) {
      EXPECT_EQ(other.width, static_cast<uint32_t>(std::lround(48 * other.scale)));
    }
  }
}

TEST(SearchTemplate, CopiesApartAreKeptOverlapsAreDropped) {
  RgbImage hay = textured(300, 160, 21);
  const RgbImage patch = textured(40, 40, 77);
  paste(hay, patch, 50, 60);
  paste(hay, patch, 150, 60);
  auto matches = search_template(hay, patch, options(0.95f));
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(std::min(matches[0].x, matches[1].x), 50);
  EXPECT_EQ(std::max(matches[0].x, matches[1].x), 150);
  EXPECT_EQ(search_template(hay, patch, options(0.95f, 1.0f, false, 1)).size(), 1u);
  EXPECT_TRUE(search_template(hay, patch, options(0.95f, 1.0f, false, 0)).empty());

  // Horizontal stripes fit equally well one pixel further right: two equal
  // peaks, one match, the first in reading order.
  RgbImage stripes(31, 30);
  for (uint32_t y = 0; y < 30; ++y) {
    for (uint32_t x = 0; x < 31; ++x) {
      uint8_t* p = stripes.at(x, y);
      p[0] = static_cast<uint8_t>(y * 8);
      p[1] = static_cast<uint8_t>(255 - y * 5);
      p[2] = static_cast<uint8_t>(y % 3 * 100);
    }
  }
  RgbImage hay2 = textured(200, 150, 22);
  paste(hay2, stripes, 100, 80);
  const RgbImage tpl = crop(stripes, 0, 0, 30, 30);
  const auto peaks = pick_peaks(ncc_score_map(hay2, tpl), 30, 30, 0, 0, 0.99f, 1.0f);
  ASSERT_EQ(peaks.size(), 2u);
  matches = search_template(hay2, tpl, options(0.99f));
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].x, 100);
  EXPECT_EQ(matches[0].y, 80);
}

}  // namespace
}  // namespace ostrel
