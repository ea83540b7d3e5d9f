#include "window/central_panel.h"

#include "window/app_window.h"
#include "window/files_tab.h"
#include "window/logs_tab.h"
#include "window/macro_tab.h"
#include "window/settings_tab.h"

namespace ostrel {

void central_panel(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected) {
  switch (app.selected_tab) {
    case kFilesTab: files_tab(frame, app); break;
    case kMacroTab: macro_tab(frame, app); break;
    case kLogsTab: logs_tab(frame, app); break;
    default: settings_panel(frame, app, mcp_status, mcp_connected); break;
  }
  discard_question(frame, app);
}

}  // namespace ostrel
