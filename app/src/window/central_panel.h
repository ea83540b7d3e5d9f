#pragma once
// The central card's body: the selected tab (Files, Macro, Logs, Settings).

#include <string>

#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;

void central_panel(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected);

}  // namespace ostrel
