#pragma once
// The Macro tab: the editor's macro name, its unsaved mark, Save, and the
// code editor field.

#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;

void macro_tab(FrameContext& frame, AppWindow& app);

}  // namespace ostrel
