#pragma once
// The window's actions on the macro in the editor.

namespace ostrel {

struct AppWindow;

// Plays the editor's macro, as the Play button does; refusals are logged.
void run_editor_macro(AppWindow& app);

}  // namespace ostrel
