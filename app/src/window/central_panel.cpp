#include "window/central_panel.h"

namespace ostrel {

void central_panel(FrameContext&, AppWindow&, const std::string&, bool) {
  // Not built yet: the tab bodies are empty.
}

}  // namespace ostrel
