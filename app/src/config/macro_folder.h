#pragma once
// The macro folder shared with the browser extension, macro names, the
// listing of the folder and the desktop/browser classification of macros.
// Also the data-folder helpers for the application's private files.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/wait_clock.h"

namespace ostrel {

// The macro folder (the override, else "macros" in the home folder), created
// with its parents when missing; a failure to create is ignored.
std::filesystem::path macro_dir();

// Trimmed; an empty text removes the override.
void set_macro_dir_override(std::string_view dir);

// The path of a folder-relative macro name. Parts are split at "/" and "\";
// empty, "." and ".." parts are dropped, so the path never leaves the folder.
std::filesystem::path macro_path(std::string_view name);

// The folder-relative name (as list_macros gives it) of the file at `path`
// when it lies in the macro folder, ".." and links resolved: its folder
// resolved, so that a link in the macro folder to a file elsewhere keeps its
// own name there, or else the file itself. Nothing for a file elsewhere.
std::optional<std::string> macro_name_of(const std::filesystem::path& path);

// Replaces the macro file of a folder-relative name as every write of a
// user's file does (replace_user_file): a link there stays a link, the file
// keeps its mode, a temporary file beside it (hidden, so no listing shows it)
// is renamed into place. Errors name the file.
Status write_macro_file(std::string_view name, std::string_view text);

// The first of the names "{stem}{ending}", "{stem}-2{ending}",
// "{stem}-3{ending}", … that `claim` takes: it answers true when it took the
// name, false when the name is taken already, or an error, which ends the
// search with that error. The ending is kept whole, so that "Untitled" with
// ".d.js" goes on as "Untitled-2.d.js", still a desktop macro.
Result<std::string> first_free_macro_name(std::string_view stem, std::string_view ending,
                                          const std::function<Result<bool>(const std::string& name)>& claim);

// Writes `text` as a macro file of its own at the top of the macro folder,
// named by first_free_macro_name: a file already there under a name, a link
// or a folder included, is never replaced. The name is taken by making the
// file new before it is written (write_macro_file); when the write fails, the
// file is removed again while it is still empty. Answers the name written,
// or the error, which names the file.
Result<std::string> write_new_macro_file(std::string_view stem, std::string_view ending, std::string_view text);

// Every ".js" file below the macro folder (hidden entries skipped, at most six
// folder levels down), as "/"-separated relative names in byte order.
std::vector<std::string> list_macros();

// Appends the ".js" files of `folder` and of its subfolders (while `depth` is
// below 6) to `names`, relative to `root`.
void walk_macro_folder(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                       std::vector<std::string>& names);

// Removes the temporary files (their names marked as the program's own) that
// writes cut short by the end of their process left in the macro folder and
// its subfolders (as far down as the listing goes, hidden folders and links to
// folders left alone) and in the files folder. Every other file stays.
void remove_stale_macro_and_file_saves();

enum class MacroDirective { None, Desktop, Browser };

// The "use desktop-app" / "use browser" directive: the first line within the
// first 20 that is neither blank nor a "//" comment decides.
MacroDirective detect_macro_directive(std::string_view text);

// One macro of the window's list.
struct MacroEntry {
  std::string name;
  bool is_desktop = false;
};

// Replaces `macros` with the classified macros of the folder and stamps
// `last_scan` on `clock`. A file is read again only when its modification
// time changed.
void scan_macro_folder(std::vector<MacroEntry>& macros, std::optional<WaitClock::time_point>& last_scan,
                       WaitClock& clock = steady_wait_clock());

// The data folder, after creating its "files" subfolder (a failure is ignored).
std::filesystem::path data_dir();

// The "files" folder of the data folder, where macros keep their files.
std::filesystem::path files_dir();

}  // namespace ostrel
