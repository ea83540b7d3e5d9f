#include <gtest/gtest.h>

#include <cmath>

#include "images_fixture.h"
#include "matching/ncc.h"
#include "matching/template_match.h"
#include "util/cpu_features.h"

namespace ostrel {
namespace {

using test_images::crop;
using test_images::reference_ncc;
using test_images::solid;
using test_images::textured;

std::vector<ncc::Kernel> kernels() {
  std::vector<ncc::Kernel> k = {ncc::Kernel::Portable};
  if (cpu_has_avx2()) k.push_back(ncc::Kernel::Avx2);
  return k;
}

void expect_maps_near(const ScoreMap& got, const ScoreMap& want, const std::string& what) {
  ASSERT_EQ(got.width, want.width) << what;
  ASSERT_EQ(got.height, want.height) << what;
  ASSERT_EQ(got.scores.size(), want.scores.size()) << what;
  double worst = 0;
  for (size_t i = 0; i < got.scores.size(); ++i) worst = std::max(worst, double(std::fabs(got.scores[i] - want.scores[i])));
  EXPECT_LE(worst, 1e-6) << what;
}

TEST(NccScoreMap, EqualsReferenceOnTexturedImagesOfOddSizes) {
  struct Case {
    uint32_t W, H, tw, th;
    uint32_t tx, ty;  // where the template is cut; it scores 1 there
  } cases[] = {
      {97, 61, 13, 9, 40, 20},     // narrower than one block of placements
      {131, 77, 31, 17, 3, 50},    // odd widths, several blocks plus a tail
      {203, 45, 1, 1, 100, 10},    // single-pixel template
      {67, 129, 67, 11, 0, 90},    // as wide as the haystack: one column
      {45, 39, 45, 39, 0, 0},      // as large as the haystack: one cell
      {211, 180, 200, 170, 5, 4},  // large enough to split the integer sums
      {270, 265, 260, 260, 4, 2},  // too large for 32-bit window sums
      {405, 233, 400, 230, 3, 1},  // a few placements, each a long dot product
      {161, 83, 47, 33, 101, 41},
  };
  int seed = 1;
  for (const auto& c : cases) {
    const RgbImage hay = textured(c.W, c.H, seed++);
    const RgbImage tpl = crop(hay, c.tx, c.ty, c.tw, c.th);
    const ScoreMap want = reference_ncc(hay, tpl);
    for (const ncc::Kernel k : kernels()) {
      const std::string what = std::to_string(c.W) + "x" + std::to_string(c.H) + " / " + std::to_string(c.tw) + "x" +
                               std::to_string(c.th) + (k == ncc::Kernel::Avx2 ? " avx2" : " portable");
      const ScoreMap got = ncc::ncc_score_map(hay, tpl, k);
      expect_maps_near(got, want, what);
      if (c.tw > 1) {
        EXPECT_FLOAT_EQ(got.at(c.tx, c.ty), 1.0f) << what;
      }
    }
    // A template from elsewhere (and a different image) too.
    const RgbImage other = crop(textured(c.W, c.H, 1000 + seed), 0, 0, c.tw, c.th);
    expect_maps_near(ncc_score_map(hay, other), reference_ncc(hay, other), "foreign template");
  }
}

TEST(NccScoreMap, RegionsScoreLikeTheWholeMap) {
  const RgbImage hay = textured(150, 90, 7);
  const RgbImage tpl = crop(hay, 20, 30, 24, 21);
  const ScoreMap whole = ncc_score_map(hay, tpl);
  const ncc::Correlator corr(tpl);
  std::vector<float> region(37 * 19);
  corr.score_region(hay, 90, 50, 37, 19, region.data(), 37, ncc::best_kernel());
  for (uint32_t y = 0; y < 19; ++y) {
    for (uint32_t x = 0; x < 37; ++x) ASSERT_EQ(region[y * 37 + x], whole.at(90 + x, 50 + y)) << x << "," << y;
  }
}

TEST(NccScoreMap, FlatTemplateOrFlatAreaScoresZero) {
  RgbImage hay = textured(120, 80, 3);
  // A flat area in the haystack.
  const RgbImage grey = solid(50, 40, 90, 90, 90);
  test_images::paste(hay, grey, 60, 30);
  const RgbImage tpl = crop(textured(120, 80, 4), 10, 10, 20, 20);
  const ScoreMap map = ncc_score_map(hay, tpl);
  for (uint32_t y = 30; y + 20 <= 70; ++y) {
    for (uint32_t x = 60; x + 20 <= 110; ++x) ASSERT_EQ(map.at(x, y), 0.0f) << x << "," << y;
  }

  // A single-colour square scores 0 everywhere, even over its own copy.
  RgbImage with_square = textured(120, 80, 5);
  const RgbImage red = solid(16, 16, 255, 0, 0);
  test_images::paste(with_square, red, 30, 30);
  const ScoreMap flat = ncc_score_map(with_square, red);
  EXPECT_EQ(flat.width, 105u);
  EXPECT_EQ(flat.height, 65u);
  for (float s : flat.scores) ASSERT_EQ(s, 0.0f);
  SearchOptions opts;
  opts.min_score = 0.01f;
  EXPECT_TRUE(search_template(with_square, red, opts).empty());
}

TEST(NccScoreMap, TemplateOfHaystackSizeGivesOneCell) {
  const RgbImage hay = textured(33, 21, 9);
  const ScoreMap same = ncc_score_map(hay, hay);
  ASSERT_EQ(same.width, 1u);
  ASSERT_EQ(same.height, 1u);
  EXPECT_FLOAT_EQ(same.scores[0], 1.0f);
  // Inverted colours correlate at -1.
  RgbImage inv = hay;
  for (auto& p : inv.pixels) p = static_cast<uint8_t>(255 - p);
  EXPECT_FLOAT_EQ(ncc_score_map(hay, inv).scores[0], -1.0f);
}

TEST(PickPeaks, KeepsLocalMaximaIncludingPlateaus) {
  ScoreMap map;
  map.width = 5;
  map.height = 3;
  map.scores = {0.9f, 0.2f, 0.7f, 0.7f, 0.1f,  //
                0.3f, 0.1f, 0.2f, 0.6f, 0.0f,  //
                0.5f, 0.4f, 0.1f, 0.2f, 0.95f};
  const auto peaks = pick_peaks(map, 10, 7, 100, -5, 0.5f, 1.5f);
  // Row-major: (0,0); both cells of the plateau (2,0), (3,0); (0,2), whose
  // neighbours are all smaller; (4,2). (3,1) is below its plateau neighbours.
  ASSERT_EQ(peaks.size(), 5u);
  const int xs[] = {0, 2, 3, 0, 4};
  const int ys[] = {0, 0, 0, 2, 2};
  for (size_t i = 0; i < peaks.size(); ++i) {
    EXPECT_EQ(peaks[i].x, xs[i] + 100);
    EXPECT_EQ(peaks[i].y, ys[i] - 5);
    EXPECT_EQ(peaks[i].width, 10u);
    EXPECT_EQ(peaks[i].height, 7u);
    EXPECT_EQ(peaks[i].scale, 1.5f);
  }
  EXPECT_EQ(peaks[4].score, 0.95f);
  EXPECT_TRUE(pick_peaks(map, 1, 1, 0, 0, 0.96f, 1.0f).empty());
}

TEST(NccScoreMap, LargeMapsScoredInBandsEqualOneRegionExactly) {
  // Large enough to be split over threads; each band is its own region.
  const RgbImage haystack = test_images::screen(640, 480, 5);
  const RgbImage templ = crop(haystack, 300, 200, 24, 24);
  for (ncc::Kernel kernel : kernels()) {
    const ScoreMap map = ncc::ncc_score_map(haystack, templ, kernel);
    std::vector<float> whole(map.scores.size());
    ncc::Correlator(templ).score_region(haystack, 0, 0, map.width, map.height, whole.data(), map.width, kernel);
    EXPECT_TRUE(map.scores == whole);
  }
}

}  // namespace
}  // namespace ostrel
