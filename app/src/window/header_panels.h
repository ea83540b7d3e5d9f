#pragma once
// The fixed panels around the tab body: the header, the MCP link card, the
// tab bar and the bottom panel with Play, Stop and the run line.

#include <optional>
#include <string>

#include "shared/state_types.h"
#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;

void header_panel(FrameContext& frame, AppWindow& app, const std::optional<TextureHandle>& logo);

void link_status_panel(FrameContext& frame, AppWindow& app, const std::string& short_status,
                       const std::string& tool_call_labels, const std::string& mcp_label);

// The four tab buttons; a click selects a tab (and asks for a scroll reset
// when the tab changes).
void tab_bar_panel(FrameContext& frame, AppWindow& app);

void run_status_panel(FrameContext& frame, AppWindow& app, bool running, const std::optional<BrowserRun>& browser_run,
                      const std::string& short_status, bool connected);

}  // namespace ostrel
