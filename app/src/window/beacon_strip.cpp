#include "window/beacon_strip.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "selftest/beacon_search.h"
#include "window/theme.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

using Layout = BeaconStripLayout;
constexpr size_t kPaintLimit = 401;
constexpr size_t kPaintsDropped = 100;

ImU32 beacon_colour(const SelfTestState& self_test) {
  const auto& c = self_test.beacon_rgb;
  return IM_COL32(c[0], c[1], c[2], 255);
}

}  // namespace

uint32_t beacon_position(const SelfTestState& self_test) {
  return static_cast<uint32_t>((Layout::kStep * self_test.frame_counter) % Layout::kSweep);
}

void note_arrow_up(SelfTestState& self_test, int presses, MonotonicTime now) {
  if (presses <= 0) return;
  self_test.key_seen_at = now;
  self_test.flip = !self_test.flip;
}

void record_beacon_frame(SelfTestState& self_test, uint32_t pos, float pixels_per_point, MonotonicTime now) {
  self_test.pixels_per_point = pixels_per_point;
  self_test.paints.push_back(BeaconPaint{pos, now});
  if (self_test.paints.size() >= kPaintLimit) {
    self_test.paints.erase(self_test.paints.begin(), self_test.paints.begin() + kPaintsDropped);
  }
  ++self_test.frame_counter;
}

void paint_beacon_strip(FrameContext& frame, SelfTestState& self_test, WaitClock& clock) {
  note_arrow_up(self_test, frame.arrow_up_presses(), clock.now());

  // Laid over the top of the window, across its width, rather than above
  // the panels: nothing under it moves while the self-test runs. The area
  // takes the clicks that land on it, the self-test's focus click included,
  // and is painted over everything else the frame draws.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = std::max(frame.px(Layout::kWidth), ImGui::GetMainViewport()->Size.x);
  ImGui::InvisibleButton("##beacon-strip", ImVec2(width, frame.px(Layout::kHeight)));
  ImGui::SetCursorScreenPos(origin);
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  auto box = [&](float left, float top, float w, float h, ImU32 colour) {
    const ImVec2 min(origin.x + frame.px(left), origin.y + frame.px(top));
    draw->AddRectFilled(min, ImVec2(min.x + frame.px(w), min.y + frame.px(h)), colour);
  };
  const uint32_t pos = beacon_position(self_test);
  draw->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + frame.px(Layout::kHeight)), IM_COL32_WHITE);
  box(static_cast<float>(pos), Layout::kBeaconTop, Layout::kBeaconWidth, Layout::kBeaconHeight,
      beacon_colour(self_test));
  box(0.0f, Layout::kAnchorTop, Layout::kBeaconWidth, Layout::kBeaconWidth, beacon_colour(self_test));
  box(Layout::kFlipLeft, Layout::kBeaconTop, Layout::kFlipWidth, Layout::kFlipHeight,
      rgb(self_test.flip ? kFlipPatchOn : kFlipPatchOff));
  const std::string label = "self-test: " + self_test.phase;
  draw->AddText(ImGui::GetFont(), frame.px(kStripLabelSize), ImVec2(origin.x + frame.px(6.0f), origin.y + frame.px(1.0f)),
                rgb(palette::kGreyText), label.c_str());

  record_beacon_frame(self_test, pos, frame.pixels_per_point(), clock.now());
  frame.request_repaint();
}

}  // namespace ostrel
