#pragma once
// The run line: one coloured card at the bottom of the window that tells
// what runs now, or how the last run ended.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/state_types.h"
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
  bool operator==(const RunLineLook&) const = default;
};

// The first `count` characters (code points) of UTF-8 text; never splits one.
std::string first_characters(std::string_view text, size_t count);

// The run line for this frame: a browser run, a desktop run (with the
// runtime's status line when it set one), or the last outcome.
RunLineLook run_line_look(SharedState& state, bool running, const std::optional<BrowserRun>& browser_run);

// The card with the run line, "MCP: {}" at its right end and, except on the
// Logs tab, the "log ›" link that shows the log.
void run_line_card(FrameContext& frame, AppWindow& app, const RunLineLook& look, const std::string& short_status,
                   bool connected);

}  // namespace ostrel
