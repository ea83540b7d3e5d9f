#pragma once
// Where the program keeps its files: the user's home and desktop folders,
// the XDG data folder, the program's data folder and its home folder.

#include <filesystem>

#include "common/result.h"

namespace ostrel {

// XDG_DATA_HOME when absolute, else ~/.local/share. Empty when no home
// directory is known.
std::filesystem::path xdg_data_dir();

// The user's home directory: HOME, else the password database. Empty when unknown.
std::filesystem::path user_home_dir();

// The data folder: the XDG data directory plus "Ostrel RPA" ("./Ostrel RPA"
// when no home directory is known). Computed anew on every call, never created.
std::filesystem::path data_folder();

// The XDG desktop folder named in user-dirs.dirs, or empty when none is named.
std::filesystem::path user_desktop_dir();

// The desktop folder (or the home directory, or ".") plus "ostrel".
std::filesystem::path default_home_dir();

// "homeDir" of config.json in the data folder when it is a non-blank string
// (trimmed), else default_home_dir().
std::filesystem::path resolve_home_dir();

// The error for a folder path that cannot be turned into UTF-8 text.
Error invalid_utf8_path_error();

}  // namespace ostrel
