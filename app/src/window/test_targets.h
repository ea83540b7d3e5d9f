#pragma once
// The test-target strip: five squares to click and a field to type into,
// published to macros as "!TEST_TARGETS".

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "common/json.h"

namespace ostrel {

struct AppWindow;
class FrameContext;

struct TestTarget {
  float size = 0.0f;  // side in points
  // Offset of the recorded click from the centre, in whole points.
  std::optional<std::array<float, 2>> hit;
};

// Sizes 48, 32, 24, 16 and 12 points, none hit.
std::vector<TestTarget> fresh_test_targets();

// A click's offset from a centre (points) as recorded: the nearest whole
// number, halves away from zero, and 0 rather than -0.
float hit_offset(float offset);

// What a square's label says: its offsets ("+3,-2") once hit, else its size ("48").
std::string target_label(const TestTarget& target);

// {"targets": [{"hit": [x, y] or null, "size"}...], "text"}.
Json test_targets_json(const std::vector<TestTarget>& targets, const std::string& typed_text);

// Draws the strip; sets `changed` when a square was hit, the text changed or
// the targets were reset.
void test_targets_panel(FrameContext& frame, std::vector<TestTarget>& targets, std::string& typed_text,
                        bool& changed, ImU32 green, ImU32 red, ImU32 blue);

// Stores the targets and the typed text as "!TEST_TARGETS".
void publish_test_targets(AppWindow& app);

}  // namespace ostrel
