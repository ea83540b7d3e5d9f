#pragma once
// The window's actions on macros: load a macro file into the editor, play
// the editor's macro (here, or by handing it to the browser extension), stop
// what runs, and save the editor to the macro folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ostrel {

struct AppWindow;
struct EditorState;
struct MacroEntry;
struct SharedState;

// The most a macro file may hold: a mistaken file is refused unread.
inline constexpr size_t kMacroFileLimit = 8 * 1024 * 1024;

// A macro file's text: a regular file of at most kMacroFileLimit bytes of
// UTF-8. The open never waits, so a FIFO, a pipe or a device named instead
// fails at once, as does a folder; each failure says why.
Result<std::string> read_macro_file(const std::filesystem::path& path);

// Loads the macro file of a folder-relative name into the editor (clean).
// False, changing nothing, when the file cannot be read (read_macro_file).
bool open_in_editor(SharedState& state, std::string_view name);

// Loads a file named on the command line into the editor (clean): as the
// Files tab opens it when it is the macro folder's macro of a name in
// `listed` (macro_name_of), else as a file from outside, which Save writes
// back to. Answers the macro's name, or why the file cannot be read.
Result<std::string> open_file_in_editor(SharedState& state, const std::filesystem::path& path,
                                        const std::vector<MacroEntry>& listed);

// Whether the editor holds the macro folder's file of that folder-relative
// name (not a file of the same name from elsewhere).
bool editor_holds_macro(const EditorState& editor, std::string_view name);

// A macro runs here when its directive says "use desktop-app", or without a
// directive when its name ends in ".d.js" (any letter case) or it has no
// name; otherwise the browser extension plays it.
bool is_desktop_macro(std::string_view name, std::string_view text);

// Plays the editor's macro, as the Play button does; refusals are logged.
void run_editor_macro(AppWindow& app);

// Asks the desktop run to stop and, when a macro was handed to the
// browser, tells that browser to stop too.
void stop_button(SharedState& state);

// When a macro was handed to a browser, queues a "stop" for that browser;
// false when none was.
bool tell_browser_to_stop(SharedState& state);

// The editor's name, or for an unnamed macro the name Save gives it while
// no file has it: "Untitled.d.js" when it plays here, so that it still does
// once saved, else "Untitled.js".
std::string editor_title(std::string_view name, std::string_view text);

// Writes the editor's text back to the file it came from: its macro file,
// or the file outside the macro folder that it was loaded from. An unnamed
// macro is a new file: it gets the name of editor_title when no file has it,
// else the next free one ("Untitled-2.d.js", …; write_new_macro_file), and
// the editor keeps that name. Through a temporary file renamed into place,
// without holding the editor lock during the write, then rescans the macro
// folder. The dirty flag is cleared only when the file now holds the
// editor's text.
void save_editor_macro(AppWindow& app);

}  // namespace ostrel
