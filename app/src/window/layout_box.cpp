#include "window/layout_box.h"

#include <imgui_internal.h>

#include <algorithm>

#include "window/window_runner.h"

namespace ostrel {

void paint_box(ImDrawList* draw_list, ImVec2 min, ImVec2 max, const BoxStyle& style, float pixels_per_point) {
  const float s = pixels_per_point;
  const float rounding = style.rounding * s;
  if (style.shadow) {
    // Stacked, widening layers of low alpha stand in for a blurred shadow.
    const int layers = std::max(1, static_cast<int>(style.shadow->blur * s));
    const ImU32 alpha = (style.shadow->colour >> IM_COL32_A_SHIFT) & 0xff;
    const ImU32 layer_alpha = std::max<ImU32>(1, alpha / static_cast<ImU32>(layers));
    const ImU32 layer_colour = (style.shadow->colour & ~IM_COL32_A_MASK) | (layer_alpha << IM_COL32_A_SHIFT);
    const ImVec2 offset(style.shadow->offset.x * s, style.shadow->offset.y * s);
    for (int i = layers; i >= 1; --i) {
      const float grow = static_cast<float>(i);
      draw_list->AddRectFilled(ImVec2(min.x + offset.x - grow, min.y + offset.y - grow),
                               ImVec2(max.x + offset.x + grow, max.y + offset.y + grow), layer_colour,
                               rounding + grow);
    }
  }
  if (style.fill != 0) draw_list->AddRectFilled(min, max, style.fill, rounding);
  if (style.stroke_width > 0.0f && style.stroke != 0) {
    // The outline lies inside the box, so neighbours never cover it. The
    // toolkit already centres a line on the pixel (half a pixel in), so a
    // 1-pixel outline is given the box's own edges and stays sharp.
    const float half = style.stroke_width * s / 2.0f;
    const float inset = std::max(0.0f, half - 0.5f);
    draw_list->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset), style.stroke,
                       std::max(0.0f, rounding - half), 0, style.stroke_width * s);
  }
}

std::pair<ImVec2, ImVec2> draw_box(FrameContext& frame, const BoxStyle& style, const std::function<void()>& body) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const ImVec2 box_min(start.x + frame.px(style.outer.left), start.y + frame.px(style.outer.top));
  const float box_right = std::max(box_min.x, right - frame.px(style.outer.right));
  const ImVec2 content_min(box_min.x + frame.px(style.inner.left), box_min.y + frame.px(style.inner.top));
  const float content_right = std::max(content_min.x, box_right - frame.px(style.inner.right));

  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  splitter.Split(draw_list, 2);
  splitter.SetCurrentChannel(draw_list, 1);

  // The content sees the box's inner width as the space it may fill.
  const float saved_work_right = window->WorkRect.Max.x;
  const float saved_content_right = window->ContentRegionRect.Max.x;
  window->WorkRect.Max.x = content_right;
  window->ContentRegionRect.Max.x = content_right;
  ImGui::SetCursorScreenPos(content_min);
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  const float content_bottom = std::max(content_min.y, ImGui::GetItemRectMax().y);
  window->WorkRect.Max.x = saved_work_right;
  window->ContentRegionRect.Max.x = saved_content_right;

  const ImVec2 box_max(box_right, content_bottom + frame.px(style.inner.bottom));
  splitter.SetCurrentChannel(draw_list, 0);
  paint_box(draw_list, box_min, box_max, style, frame.pixels_per_point());
  splitter.Merge(draw_list);
  ImGui::SetCursorScreenPos(ImVec2(start.x, box_max.y + frame.px(style.outer.bottom)));
  return {box_min, box_max};
}

}  // namespace ostrel
