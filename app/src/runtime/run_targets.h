#pragma once
// Macro names that callers outside the desktop app hand in (a browser macro
// calling a desktop macro, a desktop macro calling a browser macro, the MCP
// tools): the folder-relative name check, and the desktop macro it names.

#include <string>
#include <string_view>

#include "common/result.h"

namespace ostrel {

inline constexpr std::string_view kBadMacroName = "Macro name must be a folder-relative JavaScript macro name";

// The name with ".js" appended unless it already ends in ".js" (any case).
// Refused with kBadMacroName: a blank name, one that begins with "/" or "\",
// holds a control character (C0, DEL or C1) or ":", or has a ".." part.
Result<std::string> validate_macro_name(std::string_view name);

// A desktop macro of the macro folder, ready to run.
struct AppRunTarget {
  std::string name;    // the validated name
  std::string source;  // the macro's text
};

// Finds the macro `name` in the macro folder and checks that it is a desktop
// macro: a "use desktop-app" directive, or no directive and a ".d.js" name.
// Its real path (links followed) must lie inside the folder's.
Result<AppRunTarget> resolve_app_run_target(std::string_view name);

}  // namespace ostrel
