#include "window/editor_actions.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "runtime/macro_run.h"
#include "shared/shared_state.h"
#include "window/app_window.h"

namespace ostrel {
namespace {

// An unnamed macro's name: the stem, then the ending of its kind.
constexpr std::string_view kUntitled = "Untitled";
constexpr std::string_view kDesktopEnding = ".d.js";
constexpr std::string_view kBrowserEnding = ".js";

std::string_view untitled_ending(std::string_view text) {
  return is_desktop_macro("", text) ? kDesktopEnding : kBrowserEnding;
}

}  // namespace

Result<std::string> read_macro_file(const std::filesystem::path& path) {
  int error = 0;
  auto text = read_regular_file_string(path, &error, RegularFileRead{.max_bytes = kMacroFileLimit});
  if (!text) {
    if (error == EFBIG) {
      return Error::invalid("larger than " + std::to_string(kMacroFileLimit / (1024 * 1024)) +
                            " MiB, the most a macro file may hold");
    }
    if (error == ENXIO) {
      return Error::invalid("not a regular file: a macro is read from a file, not a pipe or a device");
    }
    return text.error();
  }
  if (!is_valid_utf8(*text)) return Error::malformed("stream did not contain valid UTF-8");
  return text;
}

bool open_in_editor(SharedState& state, std::string_view name) {
  auto text = read_macro_file(macro_path(name));
  if (!text) return false;
  state.editor_state.replace(EditorState{std::string(name), std::move(text.value()), false});
  return true;
}

Result<std::string> open_file_in_editor(SharedState& state, const std::filesystem::path& path,
                                        const std::vector<MacroEntry>& listed) {
  auto text = read_macro_file(path);
  if (!text) return text.error();
  const std::optional<std::string> in_folder = macro_name_of(path);
  if (in_folder &&
      std::any_of(listed.begin(), listed.end(), [&](const MacroEntry& macro) { return macro.name == *in_folder; })) {
    state.editor_state.replace(EditorState{*in_folder, std::move(text.value()), false});
    return *in_folder;
  }
  std::string name = to_utf8_lossy(path.filename().native());
  if (name.empty()) name = to_utf8_lossy(path.native());
  // Save writes it back there: a macro of the same name in the macro folder
  // is another file.
  std::error_code ec;
  std::filesystem::path opened = std::filesystem::absolute(path, ec);
  if (ec) opened = path;
  state.editor_state.replace(EditorState{name, std::move(text.value()), false, std::move(opened)});
  return name;
}

bool editor_holds_macro(const EditorState& editor, std::string_view name) {
  return editor.outside_file.empty() && editor.macro_name == name;
}

bool is_desktop_macro(std::string_view name, std::string_view text) {
  switch (detect_macro_directive(text)) {
    case MacroDirective::Desktop: return true;
    case MacroDirective::Browser: return false;
    case MacroDirective::None: break;
  }
  return name.empty() || ends_with_ascii_case(name, ".d.js");
}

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
  const std::string name = editor.macro_name.empty() ? std::string("editor") : editor.macro_name;
  if (is_desktop_macro(editor.macro_name, editor.macro_text)) {
    if (!start_macro_run_default(app.shared, name, editor.macro_text)) {
      append_log(state, "error", "a macro is already running");
    }
    app.selected_tab = kLogsTab;
    return;
  }
  if (editor.dirty) {
    append_log(state, "error", name + " has unsaved changes — Save first: the browser plays the file on disk");
    return;
  }
  // The extension plays the macro folder's file of that name, which is
  // another macro, or none.
  if (!editor.outside_file.empty()) {
    append_log(state, "error",
               name + " is a browser macro from outside the macro folder (" + to_utf8_lossy(editor.outside_file.native()) +
                   ") — the browser extension plays only the macro folder's files");
    return;
  }
  if (const std::optional<ExtClient> client = last_play_capable_client(state)) {
    send_macro_to_browser(state, *client, name, std::nullopt);
  } else {
    append_log(state, "error",
               name +
                   " is a browser macro, but no browser extension is connected — open the Ostrel side panel in "
                   "your browser (it links to this app by itself and plays the macro from the shared macro "
                   "folder). Macros named <name>.d.js run in this app.");
  }
  app.selected_tab = kLogsTab;
}

bool tell_browser_to_stop(SharedState& state) {
  std::optional<uint64_t> connection;
  {
    auto run = state.browser_run.lock();
    if (run->has_value()) connection = (*run)->connection_id;
  }
  if (!connection) return false;
  queue_extension_message(state, *connection, Json{{"type", "stop"}});
  return true;
}

void stop_button(SharedState& state) {
  request_stop(state, "Stop button");
  append_log(state, "status", tell_browser_to_stop(state) ? "Stop sent to the browser" : "Stop requested");
}

std::string editor_title(std::string_view name, std::string_view text) {
  if (!name.empty()) return std::string(name);
  return std::string(kUntitled) + std::string(untitled_ending(text));
}

void save_editor_macro(AppWindow& app) {
  SharedState& state = *app.shared;
  std::string name;
  std::string text;
  std::filesystem::path outside_file;
  {
    auto editor = state.editor_state.lock();
    name = editor->macro_name;
    text = editor->macro_text;
    outside_file = editor->outside_file;
  }
  // A file loaded from elsewhere goes back where it came from: the macro
  // folder's file of the same name is another macro.
  const bool in_folder = outside_file.empty();
  const bool unnamed = in_folder && name.empty();
  Status saved;
  std::filesystem::path path = outside_file;
  if (unnamed) {
    // A new macro: it takes a name no file has, and never replaces a macro
    // saved before it under "Untitled" (by an earlier start, say).
    Result<std::string> written = write_new_macro_file(kUntitled, untitled_ending(text), text);
    if (written) {
      name = *written;
    } else {
      saved = written.error();
    }
  } else {
    if (in_folder) {
      path = macro_path(name);
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    saved = replace_user_file(path, text);
  }
  if (!saved) {
    append_log(state, "error", "save failed: " + saved.error().text());
  } else {
    {
      auto editor = state.editor_state.lock();
      // The new file is the editor's own from now on, unless another macro
      // was opened meanwhile; the next Save writes it again.
      if (unnamed && editor->macro_name.empty() && editor->outside_file.empty()) editor->macro_name = name;
      // Edits made while the file was written keep the editor dirty.
      if (editor->macro_name == name && editor->outside_file == outside_file && editor->macro_text == text) {
        editor->dirty = false;
      }
    }
    append_log(state, "info", "saved " + (in_folder ? name : to_utf8_lossy(path.native())));
  }
  scan_macro_folder(app.macros, app.last_scan, *state.clock);
}

}  // namespace ostrel
