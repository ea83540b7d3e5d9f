#include "window/visual_chart_panel.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "visual_check/chart_layout.h"
#include "window/theme.h"

namespace ostrel {
namespace {

constexpr float kTitleTop = 10.0f;
constexpr float kCancelWidth = 90.0f;
constexpr float kCancelHeight = 24.0f;
constexpr float kCancelBottomOffset = 30.0f;

void paint_square(ImDrawList* draw, const FrameContext& frame, const ChartSquare& square) {
  const ImVec2 min(frame.px(square.x), frame.px(square.y));
  const ImVec2 max(frame.px(square.x + square.side), frame.px(square.y + square.side));
  draw->AddRectFilled(min, max, rgb(square.rgb));
}

}  // namespace

void paint_visual_chart(FrameContext& frame, VisualChartState& chart) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float ppp = frame.pixels_per_point();
  const ChartRect content{viewport->Pos.x / ppp, viewport->Pos.y / ppp, viewport->Size.x / ppp,
                          viewport->Size.y / ppp};
  const ChartLayout layout = chart_layout(content, chart.nonce);
  chart.error = layout.too_small ? std::string(kEnlargeHint) : std::string();

  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
                      rgb(kChartWhite));
  for (const auto& square : layout.anchors) paint_square(draw, frame, square);
  for (const auto& square : layout.cells) paint_square(draw, frame, square);
  for (const auto& square : layout.patches) paint_square(draw, frame, square);

  // The body style is the 14 pt proportional font.
  const float centre_x = content.x + content.width / 2.0f;
  const ImVec2 title_size = ImGui::CalcTextSize(kChartTitle.data(), kChartTitle.data() + kChartTitle.size());
  draw->AddText(ImVec2(frame.px(centre_x) - title_size.x / 2.0f, frame.px(content.y + kTitleTop)),
                rgb(kChartBlack), kChartTitle.data(), kChartTitle.data() + kChartTitle.size());

  ImGui::SetCursorScreenPos(ImVec2(frame.px(centre_x - kCancelWidth / 2.0f),
                                   frame.px(content.y + content.height - kCancelBottomOffset)));
  // The button keeps its size; its label, wider than the usual padding
  // leaves room for, gets narrower margins instead of being cut.
  const float label_width =
      ImGui::CalcTextSize(kCancelCheckLabel.data(), kCancelCheckLabel.data() + kCancelCheckLabel.size()).x;
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(std::clamp((frame.px(kCancelWidth) - label_width) / 2.0f, 0.0f, padding.x), padding.y));
  if (ImGui::Button(std::string(kCancelCheckLabel).c_str(), ImVec2(frame.px(kCancelWidth), frame.px(kCancelHeight)))) {
    chart.expiry.reset();
  }
  ImGui::PopStyleVar();

  chart.frames_drawn += 1;
  chart.scale = layout.scale * ppp;
}

}  // namespace ostrel
