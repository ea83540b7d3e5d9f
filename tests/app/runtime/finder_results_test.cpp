// Finder results from host regions: screen geometry across scaled displays,
// the best flags, reading order, capture facts and the message numbers.
#include "runtime/finder_results.h"

#include <gtest/gtest.h>

#include <limits>

#include "runtime/capture_mapping.h"

namespace ostrel {
namespace {

// A plain display at the origin and a display of scale 2 to its right.
const std::vector<DisplayRect> kMixed = {{0, 0, 1920, 1080, 1.0}, {1920, 0, 1280, 800, 2.0}};

Json rect(double left, double top, double width, double height) {
  return Json{{"left", left}, {"top", top}, {"width", width}, {"height", height}};
}

TEST(FinderResults, GeometryInScreenPoints) {
  struct Case {
    std::vector<DisplayRect> displays;
    double x, y, w, h;
    Json rect;
    double cx, cy;
  } cases[] = {
      // Capture pixels of the scale-2 display come back in its points.
      {kMixed, 3940, 50, 40, 20, rect(1970, 25, 20, 10), 1980, 30},
      // A corner off every scaled display goes through the first display.
      {kMixed, -10, 2000, 10, 10, rect(-10, 2000, 10, 10), -5, 2005},
      // No displays: unchanged; halves round away from zero; an odd size
      // drops the half from the centre.
      {{}, -2.5, 2.5, 5, 4.4, rect(-3, 3, 6, 4), 0, 5},
      {{}, 0, 0, 5, 5, rect(0, 0, 5, 5), 2, 2},
  };
  for (const Case& c : cases) {
    const Json result = finder_result_json(c.displays, c.x, c.y, c.w, c.h);
    EXPECT_EQ(result, (Json{{"rect", c.rect}, {"x", c.cx}, {"y", c.cy}, {"scope", "desktop"}, {"best", false}}))
        << c.x << "," << c.y;
  }
}

TEST(FinderResults, ImageMatchesKeepHostOrderAndScores) {
  const std::vector<MatchRect> matches = {
      MatchRect{10, 20, 30, 40, 0.91f},
      MatchRect{},  // all zeros
      MatchRect{100, 0, 8, 8, std::numeric_limits<float>::quiet_NaN()},
  };
  Json results = image_matches_json({}, matches);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["rect"], rect(10, 20, 30, 40));
  EXPECT_EQ(results[0]["x"], 25);
  EXPECT_EQ(results[0]["score"], static_cast<double>(0.91f));
  EXPECT_EQ(results[1]["rect"], rect(0, 0, 0, 0));
  EXPECT_EQ(results[1]["score"], 0.0);
  EXPECT_TRUE(results[2]["score"].is_null());

  // Best is the highest score; a score that is not a number counts as 0.
  flag_best_score(results);
  EXPECT_EQ(results[0]["best"], true);
  EXPECT_EQ(results[1]["best"], false);
  EXPECT_EQ(results[2]["best"], false);

  // Equal top scores: the later one.
  Json ties = image_matches_json({}, {MatchRect{0, 0, 1, 1, 0.95f}, MatchRect{0, 0, 1, 1, 0.99f},
                                      MatchRect{0, 0, 1, 1, 0.99f}});
  flag_best_score(ties);
  EXPECT_EQ(ties[1]["best"], false);
  EXPECT_EQ(ties[2]["best"], true);
}

TEST(FinderResults, ColourRegionsInReadingOrderWithTheLargestBest) {
  // Centres at y 10 (first region, height 10: band 5), 40 and 14: rows 2, 8, 3.
  Json results = finder_result_objects({}, {RectI64{100, 5, 20, 10}, RectI64{0, 35, 4, 10}, RectI64{0, 12, 50, 4}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["rect"], rect(100, 5, 20, 10));
  EXPECT_EQ(results[1]["rect"], rect(0, 12, 50, 4));
  EXPECT_EQ(results[2]["rect"], rect(0, 35, 4, 10));
  // The two largest (200 each): the later in the host's order wins.
  EXPECT_EQ(results[0]["best"], false);
  EXPECT_EQ(results[1]["best"], true);
  EXPECT_EQ(results[2]["best"], false);

  // Centres at y 10 and 12 share row 2 and go by x; equal row and x keep the host's order.
  Json row = finder_result_objects({}, {RectI64{50, 5, 4, 10}, RectI64{10, 7, 4, 10}, RectI64{50, 5, 4, 10}});
  EXPECT_EQ(row[0]["x"], 12);
  EXPECT_EQ(row[1]["best"], false);
  EXPECT_EQ(row[2]["best"], true);

  EXPECT_EQ(finder_result_objects({}, std::vector<RectI64>{}), Json::array());
  EXPECT_EQ(finder_result_objects({}, {RectI64{1, 1, 1, 1}})[0]["best"], true);
}

TEST(FinderResults, MarksFollowTheResults) {
  const Json results = Json::array({Json{{"rect", rect(1, 2, 3, 4)}}, Json{{"rect", rect(-5, 6, 7, 8)}}});
  const auto marks = results_to_mark_rects(results);
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].x, -5);
  EXPECT_EQ(marks[1].y, 6);
  EXPECT_EQ(marks[1].width, 7);
  EXPECT_EQ(marks[1].height, 8);
}

TEST(CaptureMapping, ScreenAreaToCaptureRect) {
  const std::vector<DisplayRect> displays = {{0, 0, 100, 100, 1.0}, {100, 0, 100, 100, 2.0}};
  // The corner lies on the plain display, the centre on the scale-2 one.
  EXPECT_EQ(area_to_capture_rect(displays, ScreenArea{90, 10, 40, 10}), (CaptureRect{90, 10, 80, 20}));
  EXPECT_EQ(area_to_capture_rect(displays, ScreenArea{120, 10, 10, 10}), (CaptureRect{240, 20, 20, 20}));
  EXPECT_EQ(area_to_capture_rect({}, ScreenArea{-3.5, 7, 0.5, 9}), (CaptureRect{-3.5, 7, 0.5, 9}));
}

TEST(CaptureMapping, CaptureFactsOfAReply) {
  auto meta = capture_meta_fields(Json{{"captureId", 7}, {"captureTimeMs", 1000.0}, {"captureAgeMs", 99}}, 1012.25);
  EXPECT_EQ(meta.capture_id, 7);
  EXPECT_EQ(meta.capture_time_ms, 1000.0);
  EXPECT_EQ(meta.capture_age_ms, 12.3) << "to a tenth, halves away from zero; the host's own age is not used";

  meta = capture_meta_fields(Json{{"captureId", 7}, {"captureTimeMs", 1000.0}}, 900.0);
  EXPECT_EQ(meta.capture_age_ms, 0.0) << "a clock behind the capture gives 0";

  for (const Json& reply : {Json{{"captureId", "x"}, {"captureTimeMs", nullptr}}, Json{{"captureTimeMs", "5"}},
                            Json::object(), Json(nullptr)}) {
    meta = capture_meta_fields(reply, 1000.0);
    EXPECT_EQ(meta.capture_id, reply.is_object() && reply.contains("captureId") ? reply["captureId"] : Json(nullptr));
    EXPECT_TRUE(meta.capture_time_ms.is_null()) << reply;
    EXPECT_TRUE(meta.capture_age_ms.is_null()) << reply;
  }
}

TEST(FinderResults, NumbersAndOptions) {
  EXPECT_EQ(message_number(0.8), "0.8");
  EXPECT_EQ(message_number(10.0), "10");
  EXPECT_EQ(message_number(2.5), "2.5");
  EXPECT_EQ(message_number(-0.0), "0");

  EXPECT_EQ(seconds_to_ms(2.5), 2500u);
  EXPECT_EQ(seconds_to_ms(0.0004), 0u);
  EXPECT_EQ(seconds_to_ms(-1), 0u);
  EXPECT_EQ(seconds_to_ms(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(whole_part(49.9), 49u);

  EXPECT_EQ(timeout_seconds(Json{{"timeout", -1}}, 10), 10);
  EXPECT_EQ(timeout_seconds(Json{{"timeout", 0}}, 10), 0);
  EXPECT_EQ(timeout_seconds(Json{{"timeout", "5"}}, 10), 10);
  EXPECT_FALSE(miss_is_error(Json{{"required", false}}));
  for (const Json& params : {Json::object(), Json{{"required", 0}}, Json{{"required", "false"}}, Json{{"required", true}}}) {
    EXPECT_TRUE(miss_is_error(params)) << params;
  }
}

}  // namespace
}  // namespace ostrel
