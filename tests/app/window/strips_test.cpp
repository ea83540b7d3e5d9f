// The bookkeeping of the self-test's beacon strip and of the test-target
// strip, without a window.
#include <gtest/gtest.h>

#include <cmath>

#include "window/beacon_strip.h"
#include "window/test_targets.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(BeaconStrip, KeysOfOneFrameFlipThePatchOnce) {
  SelfTestState s;
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  note_arrow_up(s, 0, t0);
  EXPECT_FALSE(s.flip);
  EXPECT_FALSE(s.key_seen_at);
  note_arrow_up(s, 3, t0);
  EXPECT_TRUE(s.flip);
  EXPECT_EQ(s.key_seen_at, t0);
  note_arrow_up(s, 1, t0 + milliseconds(5));
  EXPECT_FALSE(s.flip);
  EXPECT_EQ(s.key_seen_at, t0 + milliseconds(5));
}

TEST(BeaconStrip, BarSweepsFourPointsAFrameAndPaintsStayBounded) {
  SelfTestState s;
  const MonotonicTime t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {
    record_beacon_frame(s, beacon_position(s), 1.25f, t0 + milliseconds(i));
  }
  EXPECT_EQ(s.paints.size(), 400u);
  EXPECT_EQ(s.paints[1].pos, 4u);
  EXPECT_EQ(s.paints[74].pos, 296u);
  EXPECT_EQ(s.paints[75].pos, 0u);
  EXPECT_EQ(s.pixels_per_point, 1.25f);

  record_beacon_frame(s, beacon_position(s), 1.25f, t0 + milliseconds(400));
  ASSERT_EQ(s.paints.size(), 301u);
  EXPECT_EQ(s.paints.front().painted_at, t0 + milliseconds(100));
  EXPECT_EQ(s.paints.back().painted_at, t0 + milliseconds(400));
  EXPECT_EQ(s.frame_counter, 401u);
  EXPECT_EQ(beacon_position(s), 104u);
}

TEST(TestTargets, ClickOffsetsRoundToWholePointsWithoutMinusZero) {
  struct Case {
    float offset;
    float recorded;
  } cases[] = {{0.0f, 0.0f}, {-0.0f, 0.0f}, {-0.4f, 0.0f}, {0.4f, 0.0f}, {-2.6f, -3.0f},
               {0.5f, 1.0f}, {-0.5f, -1.0f}, {2.5f, 3.0f}, {3.2f, 3.0f}};
  for (const Case& c : cases) {
    const float recorded = hit_offset(c.offset);
    EXPECT_EQ(recorded, c.recorded) << c.offset;
    EXPECT_FALSE(std::signbit(recorded) && recorded == 0.0f) << c.offset;
  }
}

TEST(TestTargets, LabelsAndPublishedValue) {
  struct Case {
    TestTarget target;
    const char* label;
  } cases[] = {
      {{48.0f, {}}, "48"},
      {{12.0f, {}}, "12"},
      {{48.0f, std::array<float, 2>{3.0f, -2.0f}}, "+3,-2"},
      {{24.0f, std::array<float, 2>{hit_offset(-0.3f), hit_offset(0.0f)}}, "+0,+0"},
      {{16.0f, std::array<float, 2>{-10.0f, 7.0f}}, "-10,+7"},
  };
  for (const Case& c : cases) EXPECT_EQ(target_label(c.target), c.label);

  std::vector<TestTarget> targets = fresh_test_targets();
  targets[0].hit = std::array<float, 2>{3.0f, -2.0f};
  EXPECT_EQ(to_compact_json(test_targets_json(targets, "abc")),
            R"({"targets":[{"hit":[3.0,-2.0],"size":48.0},{"hit":null,"size":32.0},{"hit":null,"size":24.0},)"
            R"({"hit":null,"size":16.0},{"hit":null,"size":12.0}],"text":"abc"})");

  targets[1].hit = std::array<float, 2>{hit_offset(-0.2f), NAN};
  EXPECT_EQ(to_compact_json(test_targets_json(targets, "")["targets"][1]), R"({"hit":[0.0,null],"size":32.0})");
}

}  // namespace
}  // namespace ostrel
