/*
 * Checks the self-test's beacon helpers: picking one of six beacon colours by how many look-alike
 * regions each already has on screen, turning colour-search replies into integer rectangles,
 * building search parameters from a count request, and finding the moved bar and its anchor across
 * two screen samples. The colour choice runs against a fake counter that records each candidate it
 * is asked about, so every case checks both the pick and how early the search stopped.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "selftest/beacon_search.h"

namespace ostrel {
namespace {

TEST(BeaconColour, FewestLookAlikesFirstOnTiesAndNoneEndsTheSearch) {
  // Counts go to the candidates in call order. In {3,1,1,2,0,5} the fifth candidate has none, so
  // it wins and the sixth is never asked. In {3,1,1,2,4,5} no count is zero, and the first of the
  // two 1s (index 1) wins after all six are asked.
  struct Case {
    std::vector<size_t> counts;  // per candidate, in order
    size_t chosen;
    size_t asked;  // candidates counted
    const char* line;
  } cases[] = {
      {{3, 1, 1, 2, 0, 5}, 4, 5, "self-test: beacon colour #2E5BFF (not present on screen before painting it)"},
      {{3, 1, 1, 2, 4, 5}, 1, 6,
       "self-test: beacon colour #00C8FF (1 look-alike regions on screen before painting it)"},
      // Every search failing counts as nothing on the screen.
      {{0, 0, 0, 0, 0, 0}, 0, 1, "self-test: beacon colour #00F078 (not present on screen before painting it)"},
      {{2, 2, 2, 2, 2, 2}, 0, 6, "self-test: beacon colour #00F078 (2 look-alike regions on screen before painting it)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const BeaconColourChoice choice = choose_beacon_colour([&](const BeaconColour& colour) {
      asked.push_back(colour.text);
      // The n-th call returns counts[n-1], so each counts vector needs an entry for every
      // candidate that may be asked.
      return c.counts[asked.size() - 1];
    });
    const std::string what = ::testing::PrintToString(c.counts);
    EXPECT_EQ(choice.index, c.chosen) << what;
    EXPECT_EQ(asked.size(), c.asked) << what;
    // The line reads "not present" for a zero count and "N look-alike regions" otherwise.
    EXPECT_EQ(beacon_colour_line(choice), c.line) << what;
  }
  const auto candidates = beacon_colour_candidates();
  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(candidates[4].text, "#2E5BFF");
  EXPECT_EQ(candidates[4].rgb, (std::array<uint8_t, 3>{0x2E, 0x5B, 0xFF}));
}

TEST(BeaconSearch, RegionsOfAReplyAndTheSearchParameters) {
  // Only the first two entries survive, the objects whose four keys are all numeric. -3.7, 2.9 and
  // 8.5 truncate toward zero to -3, 2 and 8, and 1e300 clamps to the int64 maximum. A missing
  // height, a string x, an array and a bare number are skipped, and a reply that is not an array
  // yields nothing.
  const Json regions = Json::parse(R"([
    {"x": 10, "y": 20, "width": 8, "height": 24},
    {"x": -3.7, "y": 2.9, "width": 8.5, "height": 1e300},
    {"x": 1, "y": 2, "width": 3},
    {"x": "1", "y": 2, "width": 3, "height": 4},
    [1, 2, 3, 4],
    7
  ])");
  const int64_t big = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(read_color_regions(regions),
            (std::vector<RegionRect>{{10, 20, 8, 24}, {-3, 2, 8, big}}));
  EXPECT_TRUE(read_color_regions(Json::object()).empty());

  auto screen = beacon_color_search(ColourRegionCount{"#00F078", std::nullopt, 4, 12});
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->color, (RgbColor{0x00, 0xF0, 0x78}));
  EXPECT_EQ(screen->tolerance, 24);
  EXPECT_EQ(screen->min_width, 4u);
  EXPECT_EQ(screen->min_height, 12u);
  EXPECT_FALSE(screen->area);
  EXPECT_FALSE(screen->display_hint);
  // An area that starts left of the screen is clamped to x=0, while its width stays 496.
  auto patch = beacon_color_search(ColourRegionCount{"#2ED2FF", RegionRect{-8, 5, 496, 40}, 10, 10});
  ASSERT_TRUE(patch && patch->area);
  EXPECT_EQ(*patch->area, (RectF64{0, 5, 496, 40}));
}

TEST(BeaconSearch, BarThatMovedAboveExactlyOneAnchor) {
  const BeaconGeometry g = BeaconGeometry::at_scale(1.0);
  EXPECT_EQ(g.beacon_width, 8);
  EXPECT_EQ(g.beacon_height, 24);
  EXPECT_EQ(g.anchor_dy, 32);
  EXPECT_EQ(g.span, 302);
  EXPECT_EQ(g.max_move, 300);
  EXPECT_EQ(g.strip_width, 380);

  // The bar moves 4 px right on row 50. The anchor sits anchor_dy (32) below the bar's top and 24
  // px to its left.
  const RegionRect bar_before{120, 50, 8, 24};
  const RegionRect bar{124, 50, 8, 24};
  const RegionRect anchor{100, 82, 8, 8};
  const int64_t big = std::numeric_limits<int64_t>::max();
  // A fix needs a beacon-sized bar that moved along its row and exactly one anchor-like square
  // below it and to its left, within the span. The 9x7 square at y=83 still counts as a second
  // anchor. An anchor 303 px away exceeds span 302. A 300 px move, equal to max_move, is already
  // too far. Among qualifying bars, the first in the second sample wins.
  struct Case {
    const char* what;
    std::vector<RegionRect> first;
    std::vector<RegionRect> second;
    std::optional<RegionRect> beacon;
  } cases[] = {
      {"moved bar with its anchor", {bar_before}, {anchor, bar}, bar},
      {"two anchor-like squares below the bar", {bar_before}, {bar, anchor, {110, 83, 9, 7}}, std::nullopt},
      {"the same place in both samples", {bar}, {bar, anchor}, std::nullopt},
      {"no anchor", {bar_before}, {bar}, std::nullopt},
      {"anchor right of the bar", {bar_before}, {bar, {127, 82, 8, 8}}, std::nullopt},
      {"anchor beyond the sweep", {bar_before}, {bar, {124 - 303, 82, 8, 8}}, std::nullopt},
      {"moved too far", {{424, 50, 8, 24}}, {bar, anchor}, std::nullopt},
      {"another row", {{120, 51, 8, 24}}, {bar, anchor}, std::nullopt},
      {"bar of the wrong size", {bar_before}, {{124, 50, 12, 24}, anchor}, std::nullopt},
      {"the first that qualifies wins",
       {bar_before, {300, 400, 8, 24}},
       {{304, 400, 8, 24}, {280, 432, 8, 8}, bar, anchor},
       RegionRect{304, 400, 8, 24}},
      {"a bar without anchor, then one with", {bar_before, {300, 400, 8, 24}}, {{304, 400, 8, 24}, bar, anchor}, bar},
      {"numbers at the ends of the range", {{big, big, 8, 24}}, {{-big, big, 8, 24}, {big, big, 8, 8}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto fix = find_beacon(c.first, c.second, g);
    EXPECT_EQ(fix ? std::optional<RegionRect>(fix->beacon) : std::nullopt, c.beacon) << c.what;
    if (fix && c.beacon == bar) {
      EXPECT_EQ(fix->anchor, anchor) << c.what;
    }
  }
}

TEST(BeaconSearch, GeometryAtOtherScales) {
  // Every size scales with the factor, and span stays max_move + 2. At 1.25, 302 gives 377 because
  // the half pixel is dropped.
  const BeaconGeometry half = BeaconGeometry::at_scale(0.5);
  EXPECT_EQ(half.beacon_width, 4);
  EXPECT_EQ(half.beacon_height, 12);
  EXPECT_EQ(half.anchor_dy, 16);
  EXPECT_EQ(half.span, 152);
  EXPECT_EQ(half.max_move, 150);
  EXPECT_EQ(half.strip_width, 190);
  const BeaconGeometry odd = BeaconGeometry::at_scale(1.25);
  EXPECT_EQ(odd.beacon_width, 10);
  EXPECT_EQ(odd.beacon_height, 30);
  EXPECT_EQ(odd.anchor_dy, 40);
  EXPECT_EQ(odd.span, 377);
  EXPECT_EQ(odd.max_move, 375);
  EXPECT_EQ(odd.strip_width, 475);
}

}  // namespace
}  // namespace ostrel
