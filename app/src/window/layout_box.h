#pragma once
// Boxes in the window's layout: a fill, an outline, rounded corners, a shadow
// and margins around their content, all in points.

#include <functional>
#include <optional>

#include <imgui.h>

namespace ostrel {

class FrameContext;

struct Margin {
  float left = 0.0f;
  float right = 0.0f;
  float top = 0.0f;
  float bottom = 0.0f;
};

struct BoxShadow {
  ImVec2 offset;
  float blur = 0.0f;
  ImU32 colour = 0;
};

struct BoxStyle {
  ImU32 fill = 0;  // 0: no fill
  ImU32 stroke = 0;
  float stroke_width = 0.0f;
  float rounding = 0.0f;
  Margin inner;  // between the box's edge and its content
  Margin outer;  // around the box
  std::optional<BoxShadow> shadow;
};

// Paints the box's shadow, fill and outline over [min, max] (pixels).
void paint_box(ImDrawList* draw_list, ImVec2 min, ImVec2 max, const BoxStyle& style, float pixels_per_point);

// Lays out `body` in a box as wide as the space left of the cursor, as tall as
// its content; the cursor then stands below the box's outer margin. Answers
// the box's rectangle (pixels, outer margin excluded).
std::pair<ImVec2, ImVec2> draw_box(FrameContext& frame, const BoxStyle& style, const std::function<void()>& body);

}  // namespace ostrel
