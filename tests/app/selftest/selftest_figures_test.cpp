/*
 * Pins down the self-test figure helpers: percentiles over samples, the verdict text and colour
 * derived from dropped keys, lag, frame rate and scan cost, the sixteen-key result object with its
 * rounding, and the report lines logged during a run. capture_figures supplies one set of capture
 * numbers, which the later tests extend with input figures.
 */
#include <gtest/gtest.h>

#include "selftest/selftest_figures.h"

namespace ostrel {
namespace {

TEST(SelfTestFigures, MedianIsTheUpperMiddleAndP90ItsIndexInTheSortedList) {
  // Values are sorted first. The median takes index n/2, the upper middle: 40 among six values.
  // Every case fits p90 at index floor(0.9·n): 5 of 6, 9 of 10, 2 of 3. An empty list gives 0 for
  // both.
  struct Case {
    std::vector<double> values;
    double median;
    double p90;
  } cases[] = {
      {{30, 10, 20, 60, 50, 40}, 40, 60},
      {{7}, 7, 7},
      {{}, 0, 0},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6, 10},
      {{5, 1, 3}, 3, 5},
  };
  for (const Case& c : cases) {
    const Percentiles p = percentiles(c.values);
    EXPECT_EQ(p.median, c.median) << ::testing::PrintToString(c.values);
    EXPECT_EQ(p.p90, c.p90) << ::testing::PrintToString(c.values);
  }
}

constexpr const char* kDroppedKey =
    "input path drops key presses — fix the input grant/focus before trusting timing macros";
constexpr const char* kDelay =
    "screen updates have measurable delay: timing macros must account for !CAPTURE_LAG_MS and !CAPTURE_GAP_MS; these "
    "measurements do not identify the capture backend";
constexpr const char* kLive = "capture and input are near-live: timing macros can use their native leads";
// 83 reads/s is 1000 ms divided by the 12 ms read cost.
constexpr const char* kAdvice12 =
    "every screen read costs ~12 ms (a display frame, !SCAN_MS) — at most ~83 reads/s: a polling macro must read once "
    "per frame and combine its probes";

TEST(SelfTestFigures, VerdictAndItsColour) {
  // Dropped keys outrank everything for the text. Otherwise a lag p90 of 45 or only 30 frames/s
  // gives the delay text. Green turns orange on few frames, dropped keys or a slow scan, but not
  // on lag alone. A scan above 8 ms becomes the verdict only when nothing else applies; otherwise
  // it rides along in also.
  struct Case {
    const char* what;
    uint64_t dropped;
    double lag_p90;
    double fps;
    double scan;
    const char* verdict;
    const char* colour;
    std::optional<std::string> also;
  } cases[] = {
      {"near-live", 0, 20, 60, 5, kLive, "green", std::nullopt},
      {"lag p90 alone stays green", 0, 45, 60, 5, kDelay, "green", std::nullopt},
      {"few frames", 0, 10, 30, 5, kDelay, "orange", std::nullopt},
      {"slow scan alone", 0, 10, 60, 12, kAdvice12, "orange", std::nullopt},
      {"slow scan and a dropped key", 1, 10, 60, 12, kDroppedKey, "orange", kAdvice12},
      {"slow scan and lag", 0, 45, 60, 12, kDelay, "orange", kAdvice12},
      {"dropped key", 2, 10, 60, 5, kDroppedKey, "orange", std::nullopt},
      {"scan of exactly 8 ms is not slow", 0, 40, 50, 8, kLive, "green", std::nullopt},
  };
  for (const Case& c : cases) {
    SelfTestFigures f;
    f.dropped_keys = c.dropped;
    f.lag.p90 = c.lag_p90;
    f.frames_per_second = c.fps;
    f.scan_ms = c.scan;
    const Verdict v = self_test_verdict(f);
    EXPECT_EQ(v.text, c.verdict) << c.what;
    EXPECT_EQ(v.colour, c.colour) << c.what;
    EXPECT_EQ(v.also, c.also) << c.what;
  }
}

// The capture figures of a 60 Hz screen with one stall.
SelfTestFigures capture_figures() {
  SelfTestFigures f;
  f.frames_per_second = 59.6;
  f.scan_ms = 4.26;
  // Gap and lag are {median, p90} pairs.
  f.gap = {16.4, 33.5};
  f.gap_max = 70.2;
  f.stalls = 1;
  f.lag = {20.5, 41.0};
  return f;
}

TEST(SelfTestFigures, ResultObjectListsSixteenSortedKeysWithRoundedFloats) {
  SelfTestFigures f = capture_figures();
  f.input_lag_median = 2.5;
  f.round_trip = {-0.2, 48.9};  // -0 must not show
  f.dropped_keys = 0;
  // Keys come out sorted. Times are rounded to whole numbers with halves going away from zero
  // (20.5 to 21.0, 2.5 to 3.0), except scan_ms, which keeps one decimal (4.26 to 4.3). -0.2 prints
  // as 0.0 with no sign.
  EXPECT_EQ(to_pretty_json(self_test_result(f, "fine", "09:05:01.007")),
            "{\n"
            "  \"at\": \"09:05:01.007\",\n"
            "  \"capture_age_ms\": 29.0,\n"
            "  \"capture_fps\": 60.0,\n"
            "  \"capture_lag_ms\": 21.0,\n"
            "  \"capture_lag_p90_ms\": 41.0,\n"
            "  \"dropped_keys\": 0,\n"
            "  \"gap_max_ms\": 70.0,\n"
            "  \"gap_median_ms\": 16.0,\n"
            "  \"gap_p90_ms\": 34.0,\n"
            "  \"input_lag_ms\": 3.0,\n"
            "  \"os\": \"linux\",\n"
            "  \"round_trip_ms\": 0.0,\n"
            "  \"round_trip_p90_ms\": 49.0,\n"
            "  \"scan_ms\": 4.3,\n"
            "  \"stalls_gt50\": 1,\n"
            "  \"verdict\": \"fine\"\n"
            "}");
}

TEST(SelfTestFigures, ReportLines) {
  SelfTestFigures f = capture_figures();
  f.input_lag_median = 2.4;
  f.round_trip = {30, 60};
  f.dropped_keys = 1;
  EXPECT_EQ(capture_line(f),
            "self-test: capture 60 new frames/s (scan call 4.3 ms) — frame gap median 16 ms, p90 34 ms, worst 70 ms, "
            "blind stalls >50 ms: 1 in 3 s");
  // The same 20.5 lag median reads 20 here while the 33.5 gap p90 reads 34, so the lines round
  // ties to the even neighbour, unlike the result object.
  EXPECT_EQ(capture_lag_line(f), "self-test: capture LAG (paint -> seen) median 20 ms, p90 41 ms");
  f.unmatched = 3;
  // The unmatched count is appended only once it is set.
  EXPECT_EQ(capture_lag_line(f), "self-test: capture LAG (paint -> seen) median 20 ms, p90 41 ms (3 unmatched)");
  EXPECT_EQ(input_lag_line(f),
            "self-test: input lag (host key -> app receives) median 2 ms; key -> flipped pixel SEEN median 30 ms, p90 "
            "60 ms; dropped 1/6");
  EXPECT_EQ(capture_age_line(f),
            "self-test: what a polling macro reads is typically 29 ms old (!CAPTURE_AGE_MS), one read costs 4.3 ms "
            "(!SCAN_MS); also published !CAPTURE_FPS !CAPTURE_LAG_MS !CAPTURE_GAP_MS !CAPTURE_STALLS !INPUT_LAG_MS "
            "!LOOP_LAG_MS (osr.getVar)");
}

}  // namespace
}  // namespace ostrel
