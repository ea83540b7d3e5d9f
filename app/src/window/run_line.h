#pragma once
// The run line: one coloured card at the bottom of the window that tells
// what runs now, or how the last run ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/state_types.h"
#include "window/panel_widgets.h"
#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;
struct SharedState;

// What the run line shows: its text and colours (0xRRGGBB).
struct RunLineLook {
  std::string text;
  uint32_t fill = 0;
  uint32_t dot = 0;
  uint32_t text_colour = 0;
  // Where the text names the macro (bytes); none for the idle text.
  size_t name_at = 0;
  size_t name_size = 0;
  // The text's start that should stay in view, the name and what tells the
  // state (the seconds, "completed", "failed:"), in bytes; a status line or
  // a failure message after it may be cut.
  size_t head_size = 0;
  bool operator==(const RunLineLook&) const = default;
};

// The idle state's text: the longest the run line has to show whole.
inline constexpr std::string_view kIdleRunLine = "Idle — pick a macro in Files and press Play";

// The first `count` characters (code points) of UTF-8 text; never splits one.
std::string first_characters(std::string_view text, size_t count);

// The run line for this frame: a browser run, a desktop run (with the
// runtime's status line when it set one), or the last outcome.
RunLineLook run_line_look(SharedState& state, bool running, const std::optional<BrowserRun>& browser_run);

// The run line's text in at most `max_lines` lines of `width`: whole when it
// fits; else with the macro's file name for its folder-relative name, cut
// shorter only when the rest of the head would not be in view, and the last
// line cut with "…" where a status line or a failure message does not fit.
std::vector<std::string> run_line_lines(const RunLineLook& look, float width, size_t max_lines,
                                        const TextWidth& measure);

// How many rows of text the run line card holds at its inner width: one in
// a wide window, two otherwise. It depends on the width alone, so that the
// card (and Play and Stop above it) keeps its place whatever the state or
// the MCP status says.
size_t run_line_rows(float card_width, const TextWidth& measure);

// The card with the run line, "MCP: {}" at its right end and, except on the
// Logs tab, the "log ›" link that shows the log.
void run_line_card(FrameContext& frame, AppWindow& app, const RunLineLook& look, const std::string& short_status,
                   bool connected);

}  // namespace ostrel
