/*
 * Draws the Logs tab: a header with the title, the MCP-only toggle and Clear, the log file's path,
 * a separator, then a scrolling child window of rows. logs_tab copies the shared log, and log_rows
 * picks and filters the newest entries. logs_tab_body then draws each row through log_row and
 * log_kind_badge, whose colours come from log_colour. Rows seen on screen are added to
 * app.drawn_echoes with their text, and the child keeps following the newest row while it was
 * scrolled to the end.
 */
#include "window/logs_tab.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "common/text.h"
#include "config/macro_folder.h"
#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/panel_widgets.h"
#include "window/run_line.h"
#include "window/theme.h"

namespace ostrel {
namespace {

constexpr float kTimePoints = 11.0f;
constexpr float kBadgePoints = 10.5f;
constexpr float kMessagePoints = 12.0f;
// In points, scaled by frame.px: the least room right of the badge in which the message may still
// start on the badge's line.
constexpr float kMinMessageWidth = 60.0f;

struct ColourWord {
  std::string_view word;
  uint32_t colour;
};
// Both spellings of grey are accepted, and violet is taken as purple.
constexpr ColourWord kColourWords[] = {
    {"red", palette::kRed},     {"blue", palette::kBlue},     {"grey", palette::kGreyText},
    {"gray", palette::kGreyText}, {"green", palette::kGreen}, {"orange", palette::kOrange},
    {"purple", palette::kPurple}, {"violet", palette::kPurple},
};

struct KindColour {
  std::string_view kind;
  uint32_t colour;
};
// Used only when the colour word names none of the above; kinds are matched exactly, letter case
// included.
constexpr KindColour kKindColours[] = {
    {"mcp", palette::kPurple}, {"info", palette::kGreyText}, {"error", palette::kRed}, {"status", palette::kBlue}};

// "Log", and at the right end "Clear" with "MCP only" to its left.
void logs_tab_header(FrameContext& frame, AppWindow& app) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float right = start.x + ImGui::GetContentRegionAvail().x;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;

  ButtonLook clear;
  clear.fill = rgb(palette::kWhite);
  clear.border = rgb(palette::kLightOutline);
  clear.text = rgb(palette::kDarkText);
  clear.min_size = ImVec2(60.0f, 26.0f);
  clear.font = app.fonts.strong;
  // Clear is measured first so that the row is as tall as the taller of it and the title, and both
  // are centred on that height.
  const ImVec2 clear_size = look_button_size(frame, "Clear", clear);
  float height = clear_size.y;
  {
    FontAt font(frame, app.fonts.strong, kTabTitlePoints);
    height = std::max(height, ImGui::GetTextLineHeight());
    const ImVec2 at(start.x, start.y + (height - ImGui::GetTextLineHeight()) / 2.0f);
    ImGui::GetWindowDrawList()->AddText(at, rgb(palette::kDarkText), "Log");
    note_drawn("logs header", "Log", at, ImVec2(at.x + text_size("Log").x, at.y + ImGui::GetTextLineHeight()));
  }
  ImGui::SetCursorScreenPos(ImVec2(right - clear_size.x, start.y + (height - clear_size.y) / 2.0f));
  if (look_button(frame, "##clear", "Clear", clear)) app.shared->log_entries.lock()->clear();
  note_last_item("logs header", "Clear");
  {
    FontAt font(frame, app.fonts.small, kSmallSize);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(frame.px(3.0f), frame.px(2.0f)));
    const float box = ImGui::GetFrameHeight();
    const float width = box + ImGui::GetStyle().ItemInnerSpacing.x + text_size("MCP only").x;
    ImGui::SetCursorScreenPos(ImVec2(right - clear_size.x - spacing - width, start.y + (height - box) / 2.0f));
    ImGui::Checkbox("MCP only", &app.mcp_only);
    note_last_item("logs header", "MCP only");
    ImGui::PopStyleVar();
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + height));
}

void log_kind_badge(FrameContext& frame, AppWindow& app, const std::string& kind) {
  // Only the kind picks the colour, so a badge never follows an entry's colour word.
  const ImU32 colour = rgb(log_colour(kind, ""));
  FontAt font(frame, app.fonts.strong, kBadgePoints);
  const ImVec2 text = text_size(kind);
  const ImVec2 margin(frame.px(5.0f), frame.px(1.0f));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(text.x + margin.x * 2.0f, text.y + margin.y * 2.0f);
  ImGui::Dummy(size);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The kind's colour at alpha 28 of 255 fills the badge as a faint tint behind the text, which is
  // drawn in the full colour.
  draw->AddRectFilled(at, ImVec2(at.x + size.x, at.y + size.y), (colour & ~IM_COL32_A_MASK) | (28u << IM_COL32_A_SHIFT),
                      frame.px(4.0f));
  draw->AddText(ImVec2(at.x + margin.x, at.y + margin.y), colour, kind.c_str());
}

// Time, kind badge and message, left to right, wrapping onto further lines.
void log_row(FrameContext& frame, AppWindow& app, const LogEntry& entry, float right) {
  const float gap = frame.px(6.0f);
  {
    FontAt font(frame, app.fonts.monospace, kTimePoints);
    plain_label(first_characters(entry.time, 8), rgb(palette::kGreyText));
  }
  ImGui::SameLine(0.0f, gap);
  log_kind_badge(frame, app, entry.kind);
  ImGui::SameLine(0.0f, gap);
  FontAt font(frame, app.fonts.monospace, kMessagePoints);
  // When the badge leaves less than kMinMessageWidth points, the message starts on a new line
  // instead of being squeezed beside it.
  if (right - ImGui::GetCursorScreenPos().x < frame.px(kMinMessageWidth)) ImGui::NewLine();
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(log_colour(entry.kind, entry.color)));
  note_last_text("log row", wrapped_label(entry.text, right - ImGui::GetCursorScreenPos().x));
  ImGui::PopStyleColor();
}

// The rows on alternating fills, with no space between them. The rows in
// view repeat what runs said, which a text search must not take for what it
// awaits: each is noted with what it says, where it shows.
void logs_tab_body(FrameContext& frame, AppWindow& app, const std::vector<const LogEntry*>& rows) {
  const ImVec2 inner_margin(frame.px(4.0f), frame.px(3.0f));
  const ImRect view = ImGui::GetCurrentWindow()->InnerClipRect;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  ImDrawListSplitter splitter;
  // Rows go on channel 1 and their fills on channel 0, merged below them: a fill's height is only
  // known after its row is laid out, yet the fill must sit behind it.
  splitter.Split(draw, 2);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0.0f));
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  for (size_t i = 0; i < rows.size(); ++i) {
    const float top = ImGui::GetCursorScreenPos().y;
    splitter.SetCurrentChannel(draw, 1);
    ImGui::SetCursorScreenPos(ImVec2(left + inner_margin.x, top + inner_margin.y));
    ImGui::BeginGroup();
    log_row(frame, app, *rows[i], right - inner_margin.x);
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + inner_margin.y;
    splitter.SetCurrentChannel(draw, 0);
    draw->AddRectFilled(ImVec2(left, top), ImVec2(right, bottom),
                        rgb(i % 2 == 0 ? palette::kWhite : palette::kLightPanelFill));
    // Only the part of a row inside the window's visible area is noted; a row scrolled wholly out
    // of view adds nothing.
    const float shown_top = std::max(top, view.Min.y), shown_bottom = std::min(bottom, view.Max.y);
    if (shown_bottom > shown_top) {
      const LogEntry& entry = *rows[i];
      std::string said = first_characters(entry.time, 8) + " " + entry.kind + " " + entry.text;
      app.drawn_echoes.push_back(
          ShownText{left, shown_top, right - left, shown_bottom - shown_top, {std::move(said)}, std::nullopt});
    }
    ImGui::SetCursorScreenPos(ImVec2(left, bottom));
  }
  // After the last SetCursorScreenPos, an item is needed for the child's content to reach the last
  // row's bottom, so that the scroll range covers it.
  if (!rows.empty()) ImGui::Dummy(ImVec2(1.0f, 0.0f));
  ImGui::PopStyleVar();
  splitter.Merge(draw);
}

}  // namespace

uint32_t log_colour(std::string_view kind, std::string_view colour_word) {
  // Example: ("error", "Blue") gives kBlue, ("error", "none") gives kRed, and ("debug", "pink")
  // gives the dark text colour.
  const std::string word = ascii_lower(colour_word);
  for (const ColourWord& c : kColourWords) {
    if (c.word == word) return c.colour;
  }
  for (const KindColour& k : kKindColours) {
    if (k.kind == kind) return k.colour;
  }
  return palette::kDarkText;
}

std::vector<const LogEntry*> log_rows(const std::deque<LogEntry>& log, bool mcp_only) {
  std::vector<const LogEntry*> rows;
  // The window is taken before the filter: with 750 entries it looks at indices 150 to 749, so MCP
  // only shows just the MCP entries among those 600. The pointers point into `log` and live only
  // as long as it does.
  const size_t first = log.size() > kLogRowWindow ? log.size() - kLogRowWindow : 0;
  for (size_t i = first; i < log.size(); ++i) {
    if (!mcp_only || log[i].kind == "mcp") rows.push_back(&log[i]);
  }
  return rows;
}

void logs_tab(FrameContext& frame, AppWindow& app) {
  logs_tab_header(frame, app);
  {
    FontAt font(frame, app.fonts.small, kSmallSize);
    const std::string path = to_utf8_lossy((data_dir() / "log.txt").native());
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetStyle().ItemSpacing.y);
    note_last_item("logs header", fitted_label(path, rgb(palette::kGreyText), ImGui::GetContentRegionAvail().x));
  }
  const float left = ImGui::GetCursorScreenPos().x;
  // The line sits 4 points below the path row, taking back the item spacing the label left behind.
  const float line_y = ImGui::GetCursorScreenPos().y - ImGui::GetStyle().ItemSpacing.y + frame.px(4.0f);
  separator_line(left, line_y);
  ImGui::SetCursorScreenPos(ImVec2(left, line_y + frame.px(1.0f) + ImGui::GetStyle().ItemSpacing.y));

  // The rows point into this copy, which lives until the child window drawn from it is done.
  const std::deque<LogEntry> log = app.shared->log_entries.copy();
  ImGui::BeginChild("##log-rows", ImVec2(0.0f, 0.0f), false);
  // Following the newest row: still at the end after last frame's scrolling.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
  logs_tab_body(frame, app, log_rows(log, app.mcp_only));
  // A reset scrolls far past any content, to the end. Otherwise, when the view was at the end, the
  // bottom after the last row is brought into view so that new rows keep showing. Content that
  // fits the view has both scroll values at 0 and counts as at the end.
  if (app.scroll_reset) {
    ImGui::SetScrollY(1.0e9f);
    app.scroll_reset = false;
  } else if (at_end) {
    ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
}

}  // namespace ostrel
