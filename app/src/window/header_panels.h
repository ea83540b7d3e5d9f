#pragma once
// The fixed panels around the tab body: the header, the MCP link card, the
// tab bar and the bottom panel with Play, Stop, the help links and the run
// line.

#include <optional>
#include <string>
#include <string_view>

#include "shared/state_types.h"
#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;

// The logo, the program's name and, at the right end, its version.
void header_panel(FrameContext& frame, AppWindow& app, const std::optional<TextureHandle>& logo);

// Drawn while an MCP client is connected: its name, the STOP button (stops
// the run and turns the MCP bridge off), and the running tool calls or
// "{} connected".
void link_status_panel(FrameContext& frame, AppWindow& app, const std::string& short_status,
                       const std::string& tool_call_labels, const std::string& mcp_label);

// The four tab buttons; a click selects a tab (and asks for a scroll reset
// when the tab changes).
void tab_bar_panel(FrameContext& frame, AppWindow& app);

// Play, Stop and the help links, then the run line card.
void run_status_panel(FrameContext& frame, AppWindow& app, bool running, const std::optional<BrowserRun>& browser_run,
                      const std::string& short_status, bool connected);

// The address of a help topic on the help-link redirector.
std::string help_link_url(std::string_view topic);

}  // namespace ostrel
