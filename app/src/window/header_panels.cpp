#include "window/header_panels.h"

#include <algorithm>

#include <imgui.h>

#include "config/product.h"
#include "config/settings.h"
#include "system/open_url.h"
#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/editor_actions.h"
#include "window/panel_widgets.h"
#include "window/run_line.h"
#include "window/theme.h"

namespace ostrel {
namespace {

constexpr const char* kTabNames[] = {"Files", "Macro", "Logs", "Settings"};

// Where the help links lead; the redirector picks the page for the topic.
constexpr std::string_view kHelpRedirector = "https://ostrel.app/go";

struct HelpLink {
  const char* label;
  const char* topic;
};
constexpr HelpLink kHelpLinks[] = {
    {"Github", "github"}, {"Forum", "forum"}, {"Ostrel", "home"}, {"Help", "desktop-app-settings"}};

constexpr uint32_t kLinkDot = 0x8AFF5E;
constexpr uint32_t kLinkCardNote = 0xE6E1FF;
constexpr uint32_t kStopIdleText = 0xA0A6B0;

constexpr std::string_view kHelpDot = "·";

// How wide the help links are, with the dots and gaps between them.
float help_links_width(FrameContext& frame, AppWindow& app) {
  const size_t count = std::size(kHelpLinks);
  float width = 0.0f;
  for (size_t i = 0; i < count; ++i) {
    FontAt font(frame, i + 1 == count ? app.fonts.strong : app.fonts.body, kBodySize);
    width += text_size(kHelpLinks[i].label).x;
  }
  FontAt font(frame, app.fonts.body, kBodySize);
  return width + static_cast<float>(count - 1) * (2.0f * frame.px(5.0f) + text_size(kHelpDot).x);
}

// The help links, ending at `right`, in a row from `row_top` `height` pixels high.
void help_links(FrameContext& frame, AppWindow& app, float right, float row_top, float height) {
  const float gap = frame.px(5.0f);
  float x = right;
  const size_t count = std::size(kHelpLinks);
  for (size_t i = 0; i < count; ++i) {
    const HelpLink& link = kHelpLinks[i];
    const bool strong = i + 1 == count;
    FontAt font(frame, strong ? app.fonts.strong : app.fonts.body, kBodySize);
    const ImVec2 size = text_size(link.label);
    x -= size.x;
    ImGui::SetCursorScreenPos(ImVec2(x, row_top + (height - size.y) / 2.0f));
    ImGui::PushID(link.topic);
    if (link_label("##help", link.label, rgb(palette::kLink))) {
      // A browser that cannot be started leaves nothing to do here.
      (void)open_url_in_browser(help_link_url(link.topic), std::nullopt);
    }
    note_last_item("bottom row", link.label);
    ImGui::PopID();
    if (i + 1 < count) {
      const ImVec2 dot = text_size(kHelpDot);
      x -= gap + dot.x;
      const ImVec2 at(x, row_top + (height - dot.y) / 2.0f);
      ImGui::GetWindowDrawList()->AddText(at, rgb(palette::kGreyText), kHelpDot.data(),
                                          kHelpDot.data() + kHelpDot.size());
      note_drawn("bottom row", kHelpDot, at, ImVec2(at.x + dot.x, at.y + dot.y));
      x -= gap;
    }
  }
}

void play_stop_buttons(FrameContext& frame, AppWindow& app, bool running) {
  const float row_top = ImGui::GetCursorScreenPos().y;
  const float row_left = ImGui::GetCursorScreenPos().x;
  const float right = row_left + ImGui::GetContentRegionAvail().x;

  ButtonLook play;
  play.fill = rgb(palette::kBlue);
  play.border = play.fill;
  play.text = rgb(palette::kWhite);
  play.min_size = ImVec2(88.0f, 32.0f);
  play.font = app.fonts.strong;
  ImGui::BeginDisabled(running);
  if (look_button(frame, "##play", "▶  Play", play)) run_editor_macro(app);
  hover_text(frame, "Run the macro in the editor");
  ImGui::EndDisabled();
  note_last_item("bottom row", "▶  Play");

  ImGui::SameLine();
  ButtonLook stop;
  stop.fill = rgb(running ? palette::kRed : palette::kLightPanelFill);
  stop.border = running ? stop.fill : rgb(palette::kLightOutline);
  stop.text = rgb(running ? palette::kWhite : kStopIdleText);
  stop.min_size = ImVec2(80.0f, 32.0f);
  stop.font = app.fonts.strong;
  // The idle Stop button has colours of its own instead of a faded look.
  ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
  ImGui::BeginDisabled(!running);
  if (look_button(frame, "##stop", "■  Stop", stop)) stop_button(*app.shared);
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  note_last_item("bottom row", "■  Stop");

  const float buttons_bottom = ImGui::GetItemRectMax().y;
  const float buttons_right = ImGui::GetItemRectMax().x;
  float row_bottom = buttons_bottom;
  if (buttons_right + ImGui::GetStyle().ItemSpacing.x + help_links_width(frame, app) <= right) {
    help_links(frame, app, right, row_top, buttons_bottom - row_top);
  } else {
    // Too narrow for both: the links take a line of their own below the
    // buttons, still at the right end.
    const float links_top = buttons_bottom + ImGui::GetStyle().ItemSpacing.y;
    float height = 0.0f;
    {
      FontAt font(frame, app.fonts.body, kBodySize);
      height = ImGui::GetTextLineHeight();
    }
    help_links(frame, app, right, links_top, height);
    row_bottom = links_top + height;
  }
  ImGui::SetCursorScreenPos(ImVec2(row_left, row_bottom));
  ImGui::Dummy(ImVec2(1.0f, 0.0f));
}

}  // namespace

std::string help_link_url(std::string_view topic) {
  return std::string(kHelpRedirector) + "?help=" + std::string(topic) +
         "&gui=desktop-app&version=" + std::string(kAppVersion);
}

void header_panel(FrameContext& frame, AppWindow& app, const std::optional<TextureHandle>& logo) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float logo_side = frame.px(24.0f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  float x = start.x;
  float height = 0.0f;
  {
    FontAt title_font(frame, app.fonts.strong, 16.0f);
    height = std::max(logo ? logo_side : 0.0f, ImGui::GetTextLineHeight());
  }
  if (logo) {
    draw->AddImageRounded(logo->id, ImVec2(x, start.y + (height - logo_side) / 2.0f),
                          ImVec2(x + logo_side, start.y + (height + logo_side) / 2.0f), ImVec2(0.0f, 0.0f),
                          ImVec2(1.0f, 1.0f), IM_COL32_WHITE, frame.px(6.0f));
    x += logo_side + ImGui::GetStyle().ItemSpacing.x;
  }
  {
    FontAt title_font(frame, app.fonts.strong, 16.0f);
    const ImVec2 size = text_size(kProductName);
    const ImVec2 at(x, start.y + (height - size.y) / 2.0f);
    draw->AddText(at, rgb(palette::kDarkText), kProductName.data(), kProductName.data() + kProductName.size());
    note_drawn("header", kProductName, at, ImVec2(at.x + size.x, at.y + size.y));
  }
  const std::string version = "v" + std::string(kAppVersion);
  const ImVec2 version_size = text_size(version);
  const ImVec2 version_at(right - version_size.x, start.y + (height - version_size.y) / 2.0f);
  draw->AddText(version_at, rgb(palette::kGreyText), version.c_str());
  note_drawn("header", version, version_at, ImVec2(version_at.x + version_size.x, version_at.y + version_size.y));
  ImGui::Dummy(ImVec2(std::max(1.0f, right - start.x), height));
}

void link_status_panel(FrameContext& frame, AppWindow& app, const std::string& short_status,
                       const std::string& tool_call_labels, const std::string& mcp_label) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ButtonLook stop;
  stop.fill = rgb(palette::kWhite, 40);
  stop.border = rgb(palette::kWhite, 120);
  stop.text = rgb(palette::kWhite);
  stop.rounding = 6.0f;
  stop.min_size = ImVec2(52.0f, 22.0f);
  stop.font = app.fonts.strong;
  stop.font_points = 11.0f;
  const ImVec2 stop_size = look_button_size(frame, "STOP", stop);
  const float height = std::max(stop_size.y, ImGui::GetTextLineHeight());

  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 dot = text_size("●");
  draw->AddText(ImVec2(start.x, start.y + (height - dot.y) / 2.0f), rgb(kLinkDot), "●");
  {
    FontAt strong(frame, app.fonts.strong, kBodySize);
    const std::string status = "MCP: " + short_status;
    const float x = start.x + dot.x + spacing;
    const float room = right - stop_size.x - spacing - x;
    const std::string shown = fit_to_width(status, std::max(0.0f, room));
    draw->AddText(ImVec2(x, start.y + (height - ImGui::GetTextLineHeight()) / 2.0f), rgb(palette::kWhite), shown.c_str());
  }
  ImGui::SetCursorScreenPos(ImVec2(right - stop_size.x, start.y + (height - stop_size.y) / 2.0f));
  if (look_button(frame, "##mcp-stop", "STOP", stop)) {
    stop_button(*app.shared);
    {
      auto settings = app.shared->settings.lock();
      settings->mcpBridgeEnabled = false;
      // A failed save still leaves the bridge off for this session.
      (void)save_settings(*settings);
    }
    app.form_mcp_enabled = false;
  }
  hover_text(frame, "Stop the run and disconnect from the MCP bridge");
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + height));
  ImGui::Dummy(ImVec2(std::max(1.0f, right - start.x), 0.0f));

  const std::string note = tool_call_labels.empty() ? mcp_label + " connected" : tool_call_labels;
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(kLinkCardNote));
  note_last_text("link card", wrapped_label(note, ImGui::GetContentRegionAvail().x));
  ImGui::PopStyleColor();
}

void tab_bar_panel(FrameContext& frame, AppWindow& app) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(frame.px(2.0f), ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, frame.px(8.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  FontAt strong(frame, app.fonts.strong, kBodySize);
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
    note_last_item("tab bar", kTabNames[tab]);
    ImGui::PopStyleColor(4);
  }
  ImGui::PopStyleVar(3);
}

void run_status_panel(FrameContext& frame, AppWindow& app, bool running, const std::optional<BrowserRun>& browser_run,
                      const std::string& short_status, bool connected) {
  play_stop_buttons(frame, app, running);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + frame.px(6.0f));
  run_line_card(frame, app, run_line_look(*app.shared, running, browser_run), short_status, connected);
}

}  // namespace ostrel
