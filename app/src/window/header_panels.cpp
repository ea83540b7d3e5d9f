#include "window/header_panels.h"

#include <algorithm>

#include <imgui.h>

#include "window/app_window.h"
#include "window/theme.h"

namespace ostrel {
namespace {

constexpr const char* kTabNames[] = {"Files", "Macro", "Logs", "Settings"};

}  // namespace

void header_panel(FrameContext&, AppWindow&, const std::optional<TextureHandle>&) {
  // Not built yet: the header is empty.
}

void link_status_panel(FrameContext&, AppWindow&, const std::string&, const std::string&, const std::string&) {
  // Not built yet: the card is empty.
}

void tab_bar_panel(FrameContext& frame, AppWindow& app) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(frame.px(2.0f), ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, frame.px(8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  const float width = std::max(1.0f, (ImGui::GetContentRegionAvail().x - frame.px(6.0f)) / 4.0f);
  for (uint8_t tab = 0; tab < 4; ++tab) {
    if (tab > 0) ImGui::SameLine();
    const bool selected = app.selected_tab == tab;
    const ImU32 fill = selected ? rgb(palette::kSelectedTabFill) : 0;
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, selected ? fill : rgb(palette::kHoverFill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, selected ? fill : rgb(palette::kSelectedRowFill));
    ImGui::PushStyleColor(ImGuiCol_Text, selected ? rgb(palette::kSelectedTabText) : rgb(palette::kGreyText));
    if (ImGui::Button(kTabNames[tab], ImVec2(width, frame.px(28.0f))) && !selected) {
      app.selected_tab = tab;
      app.scroll_reset = true;
    }
    ImGui::PopStyleColor(4);
  }
  ImGui::PopStyleVar(3);
}

void run_status_panel(FrameContext&, AppWindow&, bool, const std::optional<BrowserRun>&, const std::string&, bool) {
  // Not built yet: the bottom panel is empty.
}

}  // namespace ostrel
