#include "window/run_line.h"

#include <algorithm>
#include <cstdio>

#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/frame_box.h"
#include "window/panel_widgets.h"
#include "window/theme.h"

namespace ostrel {
namespace {

constexpr size_t kFailureChars = 90;

constexpr uint32_t kBusyFill = 0xFFFBE6;
constexpr uint32_t kBusyText = 0xAD6800;
constexpr uint32_t kDoneFill = 0xF6FFED;
constexpr uint32_t kDoneText = 0x166534;
constexpr uint32_t kFailedFill = 0xFFF0F0;
constexpr uint32_t kIdleFill = 0xFFFFFF;
constexpr uint32_t kMcpConnectedText = 0x5B4BC4;

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

RunLineLook busy(std::string text) { return {std::move(text), kBusyFill, palette::kOrange, kBusyText}; }

}  // namespace

std::string first_characters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

RunLineLook run_line_look(SharedState& state, bool running, const std::optional<BrowserRun>& browser_run) {
  const std::string run_name = state.run.lock()->name;
  if (browser_run) {
    return busy("Running " + browser_run->macro_name + " in the browser — " +
                seconds_text(run_elapsed_seconds(state)) + "s");
  }
  if (running) {
    const std::string status = state.status_line.copy();
    std::string text = "Running " + run_name + " — " + seconds_text(run_elapsed_seconds(state)) + "s";
    if (!status.empty()) text += " · " + status;
    return busy(std::move(text));
  }
  const RunOutcome outcome = state.run.lock()->outcome;
  switch (outcome.kind) {
    case RunOutcome::Kind::Succeeded:
      return {run_name + " completed", kDoneFill, palette::kGreen, kDoneText};
    case RunOutcome::Kind::Failed:
      return {run_name + " failed: " + first_characters(outcome.message, kFailureChars), kFailedFill, palette::kRed,
              palette::kRed};
    case RunOutcome::Kind::None:
      break;
  }
  return {"Idle — pick a macro in Files and press Play", kIdleFill, palette::kGreyText, palette::kDarkText};
}

void run_line_card(FrameContext& frame, AppWindow& app, const RunLineLook& look, const std::string& short_status,
                   bool connected) {
  BoxStyle card;
  card.fill = rgb(look.fill);
  card.stroke = rgb(palette::kLightOutline);
  card.stroke_width = 1.0f;
  card.rounding = 9.0f;
  card.inner = Margin{10.0f, 10.0f, 7.0f, 7.0f};
  draw_box(frame, card, [&] {
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float right = start.x + ImGui::GetContentRegionAvail().x;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float line = ImGui::GetTextLineHeight();
    ImDrawList* draw = ImGui::GetWindowDrawList();

    // Right to left: the MCP status, then the link to the log.
    const std::string mcp = "MCP: " + short_status;
    float x = right - text_size(mcp).x;
    draw->AddText(ImVec2(x, start.y), rgb(connected ? kMcpConnectedText : palette::kGreyText), mcp.c_str());
    if (app.selected_tab != kLogsTab) {
      constexpr std::string_view kLogLink = "log ›";
      x -= spacing + text_size(kLogLink).x;
      ImGui::SetCursorScreenPos(ImVec2(x, start.y));
      if (link_label("##show-log", kLogLink, rgb(palette::kLink))) {
        app.selected_tab = kLogsTab;
        app.scroll_reset = true;
      }
      hover_text(frame, "Show the log");
    }

    // Left to right in the space that is left: the dot and the text.
    float text_x = start.x;
    {
      FontAt dot_font(frame, app.fonts.body, 9.0f);
      const ImVec2 dot = text_size("●");
      draw->AddText(ImVec2(text_x, start.y + (line - dot.y) / 2.0f), rgb(look.dot), "●");
      text_x += dot.x + spacing;
    }
    const std::string shown = fit_to_width(look.text, std::max(0.0f, x - spacing - text_x));
    draw->AddText(ImVec2(text_x, start.y), rgb(look.text_colour), shown.c_str());

    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(std::max(1.0f, right - start.x), line));
  });
}

}  // namespace ostrel
