#include "window/central_panel.h"

#include "window/app_window.h"
#include "window/settings_tab.h"

namespace ostrel {

void central_panel(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected) {
  // Files, Macro and Logs: not built yet.
  if (app.selected_tab == kSettingsTab) settings_panel(frame, app, mcp_status, mcp_connected);
}

}  // namespace ostrel
