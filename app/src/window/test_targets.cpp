/*
 * Draws the test-target strip and builds the value that macros read from it. test_targets_panel
 * draws the heading row with Reset, the row of squares and the text field, in that order. Each
 * part works on the caller's targets, typed text and a `changed` flag it sets but never clears,
 * and the caller decides what to do with that flag. publish_test_targets stores test_targets_json
 * of the window's copies under "!TEST_TARGETS". A click on a square records its offset from the
 * square's centre in whole points, and from then on its label shows that offset instead of its
 * size.
 */
#include "window/test_targets.h"

#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/host_reply.h"
#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/panel_widgets.h"
#include "window/theme.h"
#include "window/window_runner.h"

namespace ostrel {
namespace {

constexpr std::string_view kTargetsPart = "test targets";
constexpr float kRowGap = 4.0f;
// Width and height of each target's cell in points, wider than the largest 48-point square so that
// each label fits below its square.
constexpr float kCell = 72.0f;
constexpr float kSquareRounding = 3.0f;
constexpr float kLabelLift = 4.0f;
constexpr float kFieldWidth = 180.0f;

void add_row_gap(FrameContext& frame) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + frame.px(kRowGap)); }

// The heading and, at the row's right end, "Reset".
void test_targets_row(FrameContext& frame, std::vector<TestTarget>& targets, std::string& typed_text, bool& changed) {
  // Right edge of the row in screen coordinates; the Reset button is placed against it.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  const ImVec2 text = ImGui::CalcTextSize("Reset");
  // At least 60 x 22 points, or the text plus frame padding when that is larger.
  const ImVec2 size(std::max(frame.px(60.0f), text.x + 2.0f * padding.x),
                    std::max(frame.px(22.0f), text.y + 2.0f * padding.y));
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ImGui::PushStyleColor(ImGuiCol_Text, rgb(palette::kGreyText));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Test targets");
  note_last_item(kTargetsPart, "Test targets");
  ImGui::SameLine();
  // In a narrow window the explanation gives way to "Reset".
  const std::string shown = fit_to_width("click each red square, type into the field",
                                         std::max(0.0f, right - size.x - spacing - ImGui::GetCursorScreenPos().x));
  ImGui::TextUnformatted(shown.c_str());
  note_last_item(kTargetsPart, shown);
  ImGui::PopStyleColor();

  ImGui::SameLine();
  // If the text still runs past that point, Reset follows the text instead of overlapping it.
  ImGui::SetCursorScreenPos(ImVec2(std::max(ImGui::GetCursorScreenPos().x, right - size.x), ImGui::GetCursorScreenPos().y));
  ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32_WHITE);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(palette::kHoverFill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(palette::kSelectedRowFill));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(palette::kDarkText));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(palette::kLightOutline));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, frame.px(1.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, frame.px(8.0f));
  if (ImGui::Button("Reset##test-targets", size)) {
    targets = fresh_test_targets();
    typed_text.clear();
    changed = true;
  }
  note_last_item(kTargetsPart, "Reset");
  // These counts must match the two variables and five colours pushed above.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
}

// One 72 x 72 cell per target, side by side.
void click_targets(FrameContext& frame, std::vector<TestTarget>& targets, bool& changed, ImU32 green, ImU32 red) {
  // Whole pixels, so a square's centre is where its pixels say it is.
  const ImVec2 row(std::floor(ImGui::GetCursorScreenPos().x), std::floor(ImGui::GetCursorScreenPos().y));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImFont* font = ImGui::GetFont();
  const float cell = frame.px(kCell);
  // Cell i starts i cells to the right. At one pixel per point, the third target (i = 2) starts
  // 144 pixels from the row's left edge.
  for (size_t i = 0; i < targets.size(); ++i) {
    TestTarget& target = targets[i];
    const ImVec2 cell_min(row.x + cell * static_cast<float>(i), row.y);
    const float side = frame.px(target.size);
    // Centred horizontally and aligned to the top of the cell. A 12-point square in a 72-point
    // cell starts 30 points in.
    const ImVec2 min(std::floor(cell_min.x + (cell - side) / 2.0f), cell_min.y);
    const ImVec2 max(min.x + side, min.y + side);
    // The colour of the hit as it stood before this frame's click.
    draw->AddRectFilled(min, max, target.hit ? green : red, frame.px(kSquareRounding));
    note_drawn(kTargetsPart, "square", min, max);

    ImGui::SetCursorScreenPos(min);
    // The size gives each invisible button its own ID, which holds as long as the sizes differ, as
    // they do in fresh_test_targets.
    ImGui::PushID(static_cast<int>(target.size));
    const bool clicked = ImGui::InvisibleButton("##target", ImVec2(side, side));
    ImGui::PopID();
    // Records a hit only when the pointer position is known.
    if (clicked && ImGui::IsMousePosValid()) {
      const ImVec2 pointer = ImGui::GetIO().MousePos;
      const ImVec2 centre((min.x + max.x) / 2.0f, (min.y + max.y) / 2.0f);
      // Pixel offsets are turned into points before rounding. Example: 7.4 pixels right of centre
      // at 2 pixels per point gives 3.7, recorded as 4.
      target.hit = std::array<float, 2>{hit_offset((pointer.x - centre.x) / frame.pixels_per_point()),
                                        hit_offset((pointer.y - centre.y) / frame.pixels_per_point())};
      changed = true;
    }

    // Built after the click check, so a square hit in this frame already shows its offsets while
    // its fill still shows the old colour.
    const std::string label = target_label(target);
    const float size = frame.px(kStripLabelSize);
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, label.c_str());
    // Centred in the cell, with its bottom 4 points above the cell's lower edge.
    const ImVec2 at(cell_min.x + cell / 2.0f - extent.x / 2.0f, cell_min.y + cell - frame.px(kLabelLift) - extent.y);
    draw->AddText(font, size, at, rgb(palette::kGreyText), label.c_str());
    note_drawn(kTargetsPart, label, at, ImVec2(at.x + extent.x, at.y + extent.y));
  }
  // Moves back to the row's start and reserves the whole row, so the next item is laid out under
  // the cells and not after the last button.
  ImGui::SetCursorScreenPos(row);
  ImGui::Dummy(ImVec2(cell * static_cast<float>(targets.size()), cell));
}

void test_text_field(FrameContext& frame, std::string& typed_text, bool& changed, ImU32 blue) {
  ImGui::SetNextItemWidth(frame.px(kFieldWidth));
  if (ImGui::InputTextWithHint("##typed-text", "type here", &typed_text)) changed = true;
  note_last_item(kTargetsPart, typed_text);
  // Draws a 2-point blue outline 2 points outside the field, on top of the field's own frame.
  const float grow = frame.px(2.0f);
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - grow, min.y - grow), ImVec2(max.x + grow, max.y + grow), blue,
                                      frame.px(4.0f), 0, frame.px(2.0f));
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // Echoes the text to the right of the field, cut to fit the remaining width.
  const std::string typed = fit_to_width("typed: " + typed_text, std::max(0.0f, ImGui::GetContentRegionAvail().x));
  ImGui::TextUnformatted(typed.c_str());
  note_last_item(kTargetsPart, typed);
}

}  // namespace

std::vector<TestTarget> fresh_test_targets() {
  return {TestTarget{48.0f, {}}, TestTarget{32.0f, {}}, TestTarget{24.0f, {}}, TestTarget{16.0f, {}},
          TestTarget{12.0f, {}}};
}

// std::round sends halves away from zero. Adding 0.0f turns -0 into +0, so round(-0.3) is stored
// as 0.
float hit_offset(float offset) { return std::round(offset) + 0.0f; }

std::string target_label(const TestTarget& target) {
  char text[96];
  if (target.hit) {
    // %+ always prints a sign, and adding 0.0 avoids "-0". A hit of {3, -2} reads "+3,-2" and {0,
    // 0} reads "+0,+0".
    std::snprintf(text, sizeof text, "%+.0f,%+.0f", static_cast<double>((*target.hit)[0]) + 0.0,
                  static_cast<double>((*target.hit)[1]) + 0.0);
  } else {
    // Shows the size with no decimals, so 48 gives "48".
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(target.size));
  }
  return text;
}

Json test_targets_json(const std::vector<TestTarget>& targets, const std::string& typed_text) {
  Json list = Json::array();
  for (const TestTarget& target : targets) {
    // A square that has not been hit gives null; a hit gives its two offsets as an array.
    Json hit = target.hit ? Json::array({finite_or_null((*target.hit)[0]), finite_or_null((*target.hit)[1])})
                          : Json(nullptr);
    list.push_back(Json{{"hit", std::move(hit)}, {"size", finite_or_null(target.size)}});
  }
  return Json{{"targets", std::move(list)}, {"text", typed_text}};
}

void test_targets_panel(FrameContext& frame, std::vector<TestTarget>& targets, std::string& typed_text,
                        bool& changed, ImU32 green, ImU32 red, ImU32 blue) {
  // The three parts are drawn top to bottom, with kRowGap points between them.
  test_targets_row(frame, targets, typed_text, changed);
  add_row_gap(frame);
  click_targets(frame, targets, changed, green, red);
  add_row_gap(frame);
  test_text_field(frame, typed_text, changed, blue);
}

void publish_test_targets(AppWindow& app) {
  // Built from the window's own copies, so it must run again after each change for macros to see
  // it.
  set_variable(*app.shared, "!TEST_TARGETS", test_targets_json(app.test_targets, app.typed_text));
}

}  // namespace ostrel
