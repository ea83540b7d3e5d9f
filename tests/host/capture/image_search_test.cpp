// Search options, search areas, high-DPI scale and the reply objects.
#include <gtest/gtest.h>

#include "capture/image_search.h"
#include "image_fixture.h"
#include "resize/resize.h"

namespace ostrel {
namespace {

using test::block_pattern;
using test::paste;

HostSearchOptions options_of(const Json& options) {
  auto parsed = parse_search_options(Json{{"options", options}});
  EXPECT_TRUE(parsed) << parsed.error().text();
  return parsed ? *parsed : HostSearchOptions{};
}

TEST(SearchOptions, ReadsTheMatcherSettingsLeniently) {
  struct Case {
    Json params;
    float min_score;
    bool variation;
  } cases[] = {
      {Json::object(), 0.8f, false},
      {Json{{"options", "fast"}}, 0.8f, false},
      {Json{{"options", {{"minSimilarity", 1.5}}}}, 1.5f, false},
      {Json{{"options", {{"minSimilarity", "0.9"}}}}, 0.8f, false},
      {Json{{"options", {{"minSimilarity", 0}}}}, 0.0f, false},
      {Json{{"options", {{"allowSizeVariation", true}, {"enableGreenPinkBoxes", false}}}}, 0.8f, true},
      {Json{{"options", {{"allowSizeVariation", 1}}}}, 0.8f, false},
      {Json("not an object"), 0.8f, false},
  };
  for (const auto& c : cases) {
    auto o = parse_search_options(c.params);
    ASSERT_TRUE(o) << o.error().text();
    EXPECT_EQ(o->matcher.min_score, c.min_score) << to_compact_json(c.params);
    EXPECT_EQ(o->matcher.allow_size_variation, c.variation);
    EXPECT_EQ(o->matcher.max_results, 16u);
    EXPECT_EQ(o->matcher.scale, 1.0f);
  }
  for (const char* key : {"enableGreenPinkBoxes", "requireGreenPinkBoxes"}) {
    auto refused = parse_search_options(Json{{"options", {{key, true}}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "green_pink_not_supported: tarnlet2 dropped the green/pink anchor-box system; use the explicit "
              "anchor+offset relative search (or the legacy Tarnlet for old macros)");
  }
}

TEST(SearchArea, LimitsTheSearchAndAnswersFullImageCoordinates) {
  // The pattern sits twice: at (20, 12), inside the area, and at (120, 60), outside it.
  RgbImage haystack(200, 100);
  const RgbImage pattern = block_pattern(3, 24, 16);
  paste(haystack, pattern, 20, 12);
  paste(haystack, pattern, 120, 60);

  auto all = search_in_image(haystack, pattern, options_of(Json::object()), 96, 96);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);

  auto limited = search_in_image(
      haystack, pattern,
      options_of({{"limitSearchArea", true}, {"searchArea", {{"x", -50}, {"y", 10}, {"width", 100}, {"height", 20}}}}),
      96, 96);
  ASSERT_TRUE(limited) << limited.error().text();
  // Columns 0-49 and rows 10-29 hold the first copy whole.
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ((*limited)[0].x, 20);
  EXPECT_EQ((*limited)[0].y, 12);

  // A fractional area is rounded half away from zero: from row 13 on, the copy is cut short.
  auto cut = search_in_image(
      haystack, pattern,
      options_of({{"limitSearchArea", true}, {"searchArea", {{"x", 0}, {"y", 12.5}, {"width", 60}, {"height", 30}}}}),
      96, 96);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());

  struct Case {
    Json options;
    std::string error;
  } cases[] = {
      {{{"limitSearchArea", true}}, "bad_params: limitSearchArea set but no searchArea"},
      {{{"limitSearchArea", true}, {"searchArea", {{"x", 250}, {"y", 0}, {"width", 10.4}, {"height", 10}}}},
       "bad_params: searchArea 10x10 at (250,0) lies fully outside the 200x100 image"},
      {{{"limitSearchArea", true}, {"searchArea", "everywhere"}},
       "bad_params: searchArea 0x0 at (0,0) lies fully outside the 200x100 image"},
      {{{"limitSearchArea", true}, {"searchArea", {{"x", -9223372036854775807LL}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "bad_params: searchArea 10x10 at (-9223372036854775807,0) lies fully outside the 200x100 image"},
  };
  for (const auto& c : cases) {
    auto r = search_in_image(haystack, pattern, options_of(c.options), 96, 96);
    ASSERT_FALSE(r) << to_compact_json(c.options);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // An area smaller than the pattern finds nothing.
  auto tiny = search_in_image(
      haystack, pattern,
      options_of({{"limitSearchArea", true}, {"searchArea", {{"x", 20}, {"y", 12}, {"width", 10}, {"height", 10}}}}),
      96, 96);
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->empty());
  // Without "limitSearchArea" the area is ignored.
  auto ignored = search_in_image(haystack, pattern, options_of({{"searchArea", "everywhere"}}), 96, 96);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->size(), 2u);
}

TEST(SearchArea, ShiftMovesScreenPixelsIntoCapturePixels) {
  HostSearchOptions options = options_of({{"searchArea", {{"x", 2000}, {"y", 10.5}, {"width", 5}, {"height", "7"}}}});
  shift_search_area(options, 1920, 0);
  ASSERT_TRUE(options.search_area);
  const SearchArea& area = *options.search_area;
  EXPECT_EQ(area.x.value, 80.0);
  EXPECT_EQ(area.x.rounded, 80);
  EXPECT_EQ(area.y.value, 10.5);
  EXPECT_EQ(area.y.rounded, 11);
  EXPECT_EQ(area.width.value, 5.0);
  EXPECT_FALSE(area.height.value);
  EXPECT_EQ(area.height.rounded, 0);

  HostSearchOptions text_x = options_of({{"searchArea", {{"x", "a"}}}});
  shift_search_area(text_x, 5, 5);
  EXPECT_FALSE(text_x.search_area->x.value);
  EXPECT_EQ(text_x.search_area->x.rounded, 0);
  // A difference that is not finite counts as missing.
  HostSearchOptions overflow = options_of({{"searchArea", {{"x", 1e308}, {"y", 0}}}});
  shift_search_area(overflow, -1e308, 0);
  EXPECT_FALSE(overflow.search_area->x.value);
  EXPECT_EQ(overflow.search_area->x.rounded, 0);
  EXPECT_EQ(overflow.search_area->y.value, 0.0);
  HostSearchOptions none = options_of({{"limitSearchArea", true}});
  shift_search_area(none, 5, 5);
  EXPECT_FALSE(none.search_area);
  EXPECT_TRUE(none.limit_search_area);
}

TEST(HighDpi, SearchesAtTheRatioOfTheDensities) {
  // The haystack shows the pattern 1.5 times smaller than the pattern file:
  // a 144-dpi pattern in a 96-dpi image.
  const RgbImage small = block_pattern(5, 32, 32, 8);
  const RgbImage large = resize_rgb(small, 48, 48, ResizeFilter::Lanczos3);
  RgbImage haystack(160, 120);
  paste(haystack, small, 70, 40);

  auto plain = search_in_image(haystack, large, options_of(Json::object()), 96, 144);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());

  auto scaled = search_in_image(haystack, large, options_of({{"enableHighDpi", true}}), 96, 144);
  ASSERT_TRUE(scaled);
  ASSERT_FALSE(scaled->empty());
  // A pattern file whose density rounds to 0 gives no scale that fits.
  auto unbounded = search_in_image(haystack, large, options_of({{"enableHighDpi", true}}), 96, 0);
  ASSERT_TRUE(unbounded);
  EXPECT_TRUE(unbounded->empty());
  const MatchRect& m = (*scaled)[0];
  EXPECT_NEAR(m.scale, 0.6667f, 1e-4);
  EXPECT_NEAR(m.x, 70, 1);
  EXPECT_NEAR(m.y, 40, 1);
  EXPECT_EQ(m.width, 32u);
}

TEST(SearchReply, OrdersRegionsAndPrintsScoresAsFloats) {
  const std::vector<MatchRect> matches = {{300, 40, 16, 8, 0.99f, 1.0f}, {10, 40, 16, 8, 0.90f, 1.0f},
                                          {5, 2, 4, 4, 0.95f, 1.0f}};
  EXPECT_EQ(to_compact_json(image_search_reply(matches, std::nullopt)),
            R"({"containsGreenPinkBoxes":false,"errorCode":0,"regions":[)"
            R"({"matchedRect":{"height":8,"width":16,"x":300,"y":40},"order":2,"score":0.9900000095367432},)"
            R"({"matchedRect":{"height":8,"width":16,"x":10,"y":40},"order":1,"score":0.8999999761581421},)"
            R"({"matchedRect":{"height":4,"width":4,"x":5,"y":2},"order":0,"score":0.949999988079071}]})");
  EXPECT_EQ(to_compact_json(image_search_reply({}, std::string("/tmp/x.png"))),
            R"({"capturePath":"/tmp/x.png","containsGreenPinkBoxes":false,"errorCode":0,"regions":[]})");
  // Equal positions keep their best-first order; a score that is not finite is null.
  const std::vector<MatchRect> ties = {{1, 1, 2, 2, std::numeric_limits<float>::infinity(), 1.0f},
                                       {1, 1, 2, 2, 0.5f, 1.0f}};
  Json reply = image_search_reply(ties, std::nullopt);
  EXPECT_EQ(reply["regions"][0]["order"], 0);
  EXPECT_EQ(reply["regions"][1]["order"], 1);
  EXPECT_TRUE(reply["regions"][0]["score"].is_null());
}

TEST(RelativeRegions, ScaleTheOffsetWithTheAnchor) {
  const std::vector<MatchRect> anchors = {{100, 50, 44, 22, 0.9f, 1.1f}, {20, 10, 40, 20, 1.0f, 1.0f}};
  std::vector<size_t> order = index_list(anchors.size());
  sort_anchors_reading_order(order, anchors);
  EXPECT_EQ(order, (std::vector<size_t>{1, 0}));
  const Json regions = relative_regions_json(anchors, RectF64{10, 0, 50, 20}, order);
  EXPECT_EQ(to_compact_json(regions),
            R"([{"anchorRect":{"height":22,"width":44,"x":100,"y":50},)"
            R"("matchedRect":{"height":22.0,"width":55.0,"x":111.0,"y":50.0},"order":1,"score":0.8999999761581421},)"
            R"({"anchorRect":{"height":20,"width":40,"x":20,"y":10},)"
            R"("matchedRect":{"height":20.0,"width":50.0,"x":30.0,"y":10.0},"order":0,"score":1.0}])");
  // Halves round away from zero.
  const Json half = relative_regions_json({{0, 0, 1, 1, 1.0f, 1.0f}}, RectF64{-2.5, 2.5, 0.5, 1e300}, {0});
  EXPECT_EQ(to_compact_json(half[0]["matchedRect"]), R"({"height":1e300,"width":1.0,"x":-3.0,"y":3.0})");
}

TEST(MoveMatches, RoundsHalfAwayFromZeroAndSaturates) {
  std::vector<MatchRect> m = {{10, 20, 1, 1, 1.0f, 1.0f}};
  move_matches(m, 3840.0, 0.0);
  EXPECT_EQ(m[0].x, 3850);
  EXPECT_EQ(m[0].y, 20);
  move_matches(m, -0.5, 2.5);
  EXPECT_EQ(m[0].x, 3849);
  EXPECT_EQ(m[0].y, 23);
  move_matches(m, std::nan(""), 0);
  EXPECT_EQ(m[0].x, 3849);
}

}  // namespace
}  // namespace ostrel
