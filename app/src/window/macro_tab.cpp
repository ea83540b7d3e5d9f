#include "window/macro_tab.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/editor_actions.h"
#include "window/layout_box.h"
#include "window/panel_widgets.h"
#include "window/theme.h"

namespace ostrel {
namespace {


// The name, "● unsaved" while dirty, and Save at the right end. A name too
// long for the row gives way first (its folders, then its end), so that
// "● unsaved" stays in view.
void macro_tab_header(FrameContext& frame, AppWindow& app, const std::string& title, bool dirty) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ButtonLook save;
  save.fill = rgb(0xFFFFFF);
  save.border = rgb(palette::kLightOutline);
  save.text = rgb(palette::kBlue);
  save.min_size = ImVec2(64.0f, 26.0f);
  save.font = app.fonts.strong;
  const ImVec2 save_size = look_button_size(frame, "Save", save);
  float height = save_size.y;
  ImDrawList* draw = ImGui::GetWindowDrawList();

  constexpr std::string_view kUnsaved = "● unsaved";
  float unsaved_width = 0.0f;
  if (dirty) {
    FontAt font(frame, app.fonts.small, kSmallSize);
    unsaved_width = text_size(kUnsaved).x + spacing;
  }
  float x = start.x;
  {
    FontAt font(frame, app.fonts.strong, kTabTitlePoints);
    height = std::max(height, ImGui::GetTextLineHeight());
    const float room = std::max(0.0f, right - save_size.x - spacing - unsaved_width - x);
    const std::string shown = fit_macro_name(title, room, current_font_width());
    const ImVec2 at(x, start.y + (height - ImGui::GetTextLineHeight()) / 2.0f);
    draw->AddText(at, rgb(palette::kDarkText), shown.c_str());
    note_drawn("macro header", shown, at, ImVec2(at.x + text_size(shown).x, at.y + ImGui::GetTextLineHeight()));
    x += text_size(shown).x + spacing;
  }
  if (dirty) {
    FontAt font(frame, app.fonts.small, kSmallSize);
    const ImVec2 at(x, start.y + (height - ImGui::GetTextLineHeight()) / 2.0f);
    draw->AddText(at, rgb(palette::kOrange), kUnsaved.data(), kUnsaved.data() + kUnsaved.size());
    note_drawn("macro header", kUnsaved, at, ImVec2(at.x + text_size(kUnsaved).x, at.y + ImGui::GetTextLineHeight()));
  }
  ImGui::SetCursorScreenPos(ImVec2(right - save_size.x, start.y + (height - save_size.y) / 2.0f));
  // The button draws after the lock above was released: saving takes it again.
  if (look_button(frame, "##save", "Save", save)) save_editor_macro(app);
  note_last_item("macro header", "Save");
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + height));
}

constexpr const char* kMacroField = "##macro-text";

// The editor's lines in view, each noted with what it says where it shows:
// a macro's source names the texts its searches look for, which a search
// must not take for what it awaits. The field draws its text in a child
// window of its own, from its frame padding down, one font size per line.
void note_editor_lines(AppWindow& app, const std::string& text, ImGuiID field_id) {
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, "/%s_%08X", kMacroField, field_id);
  const std::string name = ImGui::GetCurrentWindow()->Name + std::string(suffix);
  const ImGuiWindow* field = ImGui::FindWindowByName(name.c_str());
  if (field == nullptr || !field->Active || field->Hidden || field->ChildId != field_id) return;
  const ImRect view = field->InnerClipRect;
  const float line = ImGui::GetFontSize();
  const float text_top = field->Pos.y + ImGui::GetStyle().FramePadding.y - field->Scroll.y;
  if (view.Max.y <= view.Min.y || view.Max.x <= view.Min.x || line <= 0.0f) return;
  size_t start = 0;
  for (size_t index = 0; start <= text.size(); ++index) {
    const float top = text_top + line * static_cast<float>(index);
    if (top >= view.Max.y) break;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (top + line > view.Min.y) {
      const float shown_top = std::max(top, view.Min.y), shown_bottom = std::min(top + line, view.Max.y);
      app.drawn_echoes.push_back(ShownText{view.Min.x, shown_top, view.Max.x - view.Min.x, shown_bottom - shown_top,
                                           {text.substr(start, end - start)}, std::nullopt});
    }
    start = end + 1;
  }
}

// The code editor field, bound to the editor's text under the editor lock.
// It fills the area that holds it, no taller: the field scrolls its text
// itself, and a taller field would give that area a second vertical
// scrollbar beside the field's own.
void macro_editor_text_area(FrameContext& frame, AppWindow& app) {
  auto editor = app.shared->editor_state.lock();
  FontAt font(frame, app.fonts.monospace, kMonospaceSize);
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  ImGui::PushStyleColor(ImGuiCol_FrameBg, 0u);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, 0u);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, 0u);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  // The toolkit's text field puts back the text it held when it took the
  // focus when Escape is pressed, which would throw away everything typed
  // since. Here Escape only leaves the field; the text stays.
  if (ImGui::GetActiveID() == ImGui::GetID(kMacroField) &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    ImGui::ClearActiveID();
  }
  if (ImGui::InputTextMultiline(kMacroField, &editor->macro_text,
                                ImVec2(std::max(1.0f, avail.x), std::max(1.0f, avail.y)),
                                ImGuiInputTextFlags_AllowTabInput)) {
    editor->dirty = true;
  }
  note_editor_lines(app, editor->macro_text, ImGui::GetID(kMacroField));
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
}

}  // namespace

void macro_tab(FrameContext& frame, AppWindow& app) {
  std::string title;
  bool dirty = false;
  {
    auto editor = app.shared->editor_state.lock();
    title = editor_title(editor->macro_name, editor->macro_text);
    dirty = editor->dirty;
  }
  macro_tab_header(frame, app, title, dirty);

  // The editor's box fills the rest of the tab.
  const ImVec2 min(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + frame.px(4.0f));
  const ImVec2 max(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x,
                   std::max(min.y + frame.px(20.0f), ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y));
  BoxStyle box;
  box.fill = rgb(palette::kLightPanelFill);
  box.stroke = rgb(palette::kLightOutline);
  box.stroke_width = 1.0f;
  box.rounding = 8.0f;
  paint_box(ImGui::GetWindowDrawList(), min, max, box, frame.pixels_per_point());
  const float inner = frame.px(6.0f);
  ImGui::SetCursorScreenPos(ImVec2(min.x + inner, min.y + inner));
  ImGui::BeginChild("##macro-editor", ImVec2(std::max(1.0f, max.x - min.x - inner * 2.0f),
                                             std::max(1.0f, max.y - min.y - inner * 2.0f)),
                    false, ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_NoBackground);
  macro_editor_text_area(frame, app);
  ImGui::EndChild();
}

}  // namespace ostrel
