#include "window/editor_actions.h"

#include "common/text.h"
#include "shared/shared_state.h"
#include "window/app_window.h"

namespace ostrel {

void run_editor_macro(AppWindow& app) {
  SharedState& state = *app.shared;
  const EditorState editor = state.editor_state.copy();
  if (trim_text(editor.macro_text).empty()) {
    append_log(state, "error", "nothing to run — open a macro in the Files tab");
    return;
  }
  if (state.engine_running.load() || browser_run_active(state)) {
    append_log(state, "error", "a macro is already running");
    return;
  }
  // Not built yet: neither desktop runs nor hand-over to the browser.
  const std::string name = editor.macro_name.empty() ? std::string("editor") : editor.macro_name;
  append_log(state, "error", "cannot play " + name + ": running macros is not built yet");
}

}  // namespace ostrel
