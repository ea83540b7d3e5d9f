#pragma once
// The Logs tab: the newest entries of the in-memory log with their time,
// a coloured kind badge and the message; "MCP only" and "Clear".

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "shared/log.h"
#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;

// The tab shows at most this many of the newest entries.
inline constexpr size_t kLogRowWindow = 600;

// The colour (0xRRGGBB) of a log entry: its colour word (letter case
// ignored) when it names one, else the colour of its kind.
uint32_t log_colour(std::string_view kind, std::string_view colour_word);

// The entries the tab shows, oldest first: the newest kLogRowWindow of the
// log, and of those only the "mcp" ones with `mcp_only`.
std::vector<const LogEntry*> log_rows(const std::deque<LogEntry>& log, bool mcp_only);

void logs_tab(FrameContext& frame, AppWindow& app);

}  // namespace ostrel
