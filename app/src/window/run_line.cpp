/*
 * Builds the run line's text and colours from the shared run state and draws them in a card with
 * the MCP status and a link to the log. run_line_look picks one state per frame and records byte
 * offsets for the macro's name and for the head that must stay in view. run_line_lines fits that
 * text into the card's rows, shortening the name first and cutting the trailing status or failure
 * message last. run_line_rows takes the row count from the card width alone. run_line_card lays
 * out, draws and records the rows, then reserves their area.
 */
#include "window/run_line.h"

#include <algorithm>
#include <cstdio>

#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/layout_box.h"
#include "window/panel_widgets.h"
#include "window/theme.h"

namespace ostrel {
namespace {

// Failure messages are cut to this many code points before any fitting to width.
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
  // One decimal: 3.14159 seconds shows as "3.1".
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

// A state's look whose text is `before`, the macro's name, `after` (which
// stays in view with the name) and `more`.
RunLineLook named(std::string_view before, std::string_view name, std::string_view after, std::string_view more,
                  uint32_t fill, uint32_t dot, uint32_t text) {
  RunLineLook look{std::string(before) + std::string(name) + std::string(after) + std::string(more), fill, dot,
                   text};
  // Offsets are in bytes: before "Running ", name "a/b" and after " — 1.0s" (9 bytes, the dash
  // being 3) give name_at 8, name_size 3 and head_size 20.
  look.name_at = before.size();
  look.name_size = name.size();
  look.head_size = before.size() + name.size() + after.size();
  return look;
}

RunLineLook busy(std::string_view before, std::string_view name, std::string_view after, std::string_view more) {
  return named(before, name, after, more, kBusyFill, palette::kOrange, kBusyText);
}

// The names tried shortest last: a file name cut to no fewer characters than this.
constexpr size_t kShortestName = 12;

// A card this many times as wide as the idle text holds a run's name, its
// seconds and a status line on one row.
constexpr float kOneRowWidth = 2.5f;

}  // namespace

std::string first_characters(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are skipped, so `seen` counts code points, and the cut falls at the byte
    // that would start the next one; "héllo" with count 2 gives "hé", three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

RunLineLook run_line_look(SharedState& state, bool running, const std::optional<BrowserRun>& browser_run) {
  const std::string run_name = state.run.lock()->name;
  // A browser run is checked before `running`, so it wins when both hold, and its name comes from
  // browser_run rather than the shared run.
  if (browser_run) {
    return busy("Running ", browser_run->macro_name,
                " in the browser — " + seconds_text(run_elapsed_seconds(state)) + "s", "");
  }
  if (running) {
    // The runtime's status is added after " · " only when non-empty, and it lands in `more`, the
    // part that may be cut.
    const std::string status = state.status_line.copy();
    return busy("Running ", run_name, " — " + seconds_text(run_elapsed_seconds(state)) + "s",
                status.empty() ? std::string() : " · " + status);
  }
  const RunOutcome outcome = state.run.lock()->outcome;
  // With nothing running, the last outcome decides; None falls through to the idle text.
  switch (outcome.kind) {
    case RunOutcome::Kind::Succeeded:
      return named("", run_name, " completed", "", kDoneFill, palette::kGreen, kDoneText);
    case RunOutcome::Kind::Failed:
      // The colon stays in the head; the message, already cut to kFailureChars, is the part that
      // may be cut further.
      return named("", run_name, " failed:", " " + first_characters(outcome.message, kFailureChars), kFailedFill,
                   palette::kRed, palette::kRed);
    case RunOutcome::Kind::None:
      break;
  }
  RunLineLook idle{std::string(kIdleRunLine), kIdleFill, palette::kGreyText, palette::kDarkText};
  // The idle text has no name (both name offsets stay 0) and all of it is head, so nothing of it
  // counts as the cuttable `more`.
  idle.head_size = idle.text.size();
  return idle;
}

std::vector<std::string> run_line_lines(const RunLineLook& look, float width, size_t max_lines,
                                        const TextWidth& measure) {
  // At least one row, which also keeps max_lines - 1 below from wrapping around.
  max_lines = std::max<size_t>(max_lines, 1);
  const std::string_view text = look.text;
  // Clamping keeps the four parts (before, name, after, more) in range and in order, even for
  // offsets that run past the text.
  const size_t name_at = std::min(look.name_at, text.size());
  const size_t name_end = std::min(name_at + look.name_size, text.size());
  const size_t head_end = std::clamp(look.head_size, name_end, text.size());
  const std::string_view before = text.substr(0, name_at);
  const std::string_view name = text.substr(name_at, name_end - name_at);
  const std::string_view after = text.substr(name_end, head_end - name_end);
  const std::string_view more = text.substr(head_end);
  const auto lines_with = [&](std::string_view shown_name, bool whole) {
    std::string shown = std::string(before) + std::string(shown_name) + std::string(after);
    if (whole) shown += more;
    return wrap_to_width(shown, width, measure);
  };
  const auto fits = [&](const std::vector<std::string>& lines) { return lines.size() <= max_lines; };

  // Tried in order: the full name with everything, then the file name with everything.
  if (auto lines = lines_with(name, true); fits(lines)) return lines;
  const std::string_view file_name = macro_file_name(name);
  if (auto lines = lines_with(file_name, true); fits(lines)) return lines;

  // The file name, cut only as far as the rest of the head needs.
  std::string shown_name(file_name);
  // The name is cut only when the head with the whole file name overflows; if only `more` made it
  // overflow, the file name stays whole.
  if (!file_name.empty() && !fits(lines_with(file_name, false))) {
    std::vector<size_t> bounds;
    // The end is not included here, so the largest count tried, bounds.size() - 1, drops at least
    // the last character; the whole name was just found not to fit.
    for (size_t i = 0; i < file_name.size(); ++i) {
      if ((static_cast<unsigned char>(file_name[i]) & 0xC0) != 0x80) bounds.push_back(i);
    }
    const auto cut_name = [&](size_t chars) { return std::string(file_name.substr(0, bounds[chars])) + "…"; };
    // The search never goes below kShortestName characters (or one less than the name's length),
    // even if that does not fit; a 30-character name is searched between 12 and 29.
    size_t lo = std::min(kShortestName, bounds.size() - 1), hi = bounds.size() - 1;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (fits(lines_with(cut_name(mid), false))) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    shown_name = cut_name(lo);
  }
  // What follows the head as far as the rows hold it, the last one cut.
  std::vector<std::string> lines = lines_with(shown_name, true);
  if (fits(lines)) return lines;
  std::string rest;
  for (size_t i = max_lines - 1; i < lines.size(); ++i) rest += (rest.empty() ? "" : " ") + lines[i];
  lines.resize(max_lines - 1);
  lines.push_back(cut_to_width(rest, width, measure));
  return lines;
}

size_t run_line_rows(float card_width, const TextWidth& measure) {
  // If the idle text measures 300 pixels, one row needs a card at least 750 pixels wide.
  return card_width >= kOneRowWidth * measure(kIdleRunLine) ? 1 : 2;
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

    // At the right end the MCP status and, left of it, the link to the log;
    // the dot and the text take the space left of them.
    const std::string mcp = "MCP: " + short_status;
    constexpr std::string_view kLogLink = "log ›";
    const bool log_link = app.selected_tab != kLogsTab;
    // Placed from the right: the MCP text ends at the card's edge and the link ends one item
    // spacing left of it.
    const float mcp_x = right - text_size(mcp).x;
    const float link_x = mcp_x - spacing - text_size(kLogLink).x;
    float dot_width = 0.0f;
    {
      // The dot is drawn in the body font at 9 points, so its width is measured in that font; the
      // block ends the scaling before the text is measured.
      FontAt dot_font(frame, app.fonts.body, 9.0f);
      dot_width = text_size("●").x;
    }
    const float text_x = start.x + dot_width + spacing;
    // The text runs from after the dot to one spacing short of the link, or of the MCP text on the
    // Logs tab, and is at least 1 pixel wide.
    const float text_width = std::max(1.0f, (log_link ? link_x : mcp_x) - spacing - text_x);
    const TextWidth measure = current_font_width();
    // Rows come from the card's inner width, not text_width, so whether the link shows does not
    // change the card's height.
    const size_t max_lines = run_line_rows(right - start.x, measure);
    const float height = line * static_cast<float>(max_lines);

    // The MCP text and link are centred vertically, so with two rows they sit half a line down.
    const float middle_y = start.y + (height - line) / 2.0f;
    draw->AddText(ImVec2(mcp_x, middle_y), rgb(connected ? kMcpConnectedText : palette::kGreyText), mcp.c_str());
    note_drawn("run line", mcp, ImVec2(mcp_x, middle_y), ImVec2(mcp_x + text_size(mcp).x, middle_y + line));
    if (log_link) {
      ImGui::SetCursorScreenPos(ImVec2(link_x, middle_y));
      if (link_label("##show-log", kLogLink, rgb(palette::kLink))) {
        app.selected_tab = kLogsTab;
        app.scroll_reset = true;
      }
      hover_text(frame, "Show the log");
      note_last_item("run line", kLogLink);
    }

    const std::vector<std::string> lines = run_line_lines(look, text_width, max_lines, measure);
    // The lines actually drawn are centred in the rows; one line in a two-row card starts half a
    // line down.
    const float text_top = start.y + (height - line * static_cast<float>(lines.size())) / 2.0f;
    {
      FontAt dot_font(frame, app.fonts.body, 9.0f);
      // Inside this scope GetTextLineHeight is the 9-point font's, so the difference centres the
      // dot on the first text line.
      draw->AddText(ImVec2(start.x, text_top + (line - ImGui::GetTextLineHeight()) / 2.0f), rgb(look.dot), "●");
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      const ImVec2 at(text_x, text_top + line * static_cast<float>(i));
      draw->AddText(at, rgb(look.text_colour), lines[i].c_str());
      note_drawn("run line", lines[i], at, ImVec2(at.x + text_size(lines[i]).x, at.y + line));
    }
    // The rows say what runs do, a text search's status among it, which a
    // search must not take for what it awaits. Recognition may join a row
    // with the MCP status: the area is the card's whole width.
    app.drawn_echoes.push_back(ShownText{start.x, start.y, right - start.x, height, lines, std::nullopt});

    // Draw-list text does not move the layout cursor, and the link did move it; the cursor goes
    // back to the start, and the Dummy reserves the rows' area so the layout advances past them.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(std::max(1.0f, right - start.x), height));
  });
}

}  // namespace ostrel
