#pragma once
// Where the program keeps its files, and the JSON file helpers every settings
// writer uses: load, merge-patch and atomic save.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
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

// Loads one JSON value. Errors: "missing" (no such file), "unreadable: {}"
// (any other read failure, text that is not UTF-8), "invalid JSON in {path}: {}".
Result<Json> load_json_file(const std::filesystem::path& path);

enum class FileAccess {
  Default,     // 0666 before the process's file-creation mask
  OwnerOnly,   // 0600: files that hold secrets
};

// Pretty JSON plus a line feed, written to a temporary file beside the target,
// flushed to the disk and renamed onto it (replace_file_atomically). Errors:
// "cannot create {folder}: {}", "cannot write {temporary}: {}" (creating,
// writing, flushing or closing it), "cannot replace {path}: {}" (the rename or
// the folder's flush).
// Saves of one path within this process are serialised.
Status save_json_file(const std::filesystem::path& path, const Json& value,
                      FileAccess access = FileAccess::Default);

// Loads the object at `path` (missing or not an object: empty), applies the
// patch's members in key order (null removes a key, anything else replaces it
// whole) and saves it. Answers the object as saved. Load, merge and save of one
// path are one step for the threads of this process.
Result<Json> merge_json_file(const std::filesystem::path& path, const Json& patch,
                             FileAccess access = FileAccess::Default);

// The temporary file a save of `target` writes first: the target with its
// last extension replaced by "json.{pid}.{n}.tmp".
std::filesystem::path temporary_save_path(const std::filesystem::path& target);

// Modification time in milliseconds since the epoch (following links), or null.
Json file_mtime_ms(const std::filesystem::path& path);

// Modification time as a wall-clock time, or nothing.
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path);

// The error for a folder path that cannot be turned into UTF-8 text.
Error invalid_utf8_path_error();

// The placeholder key of the vendor AI service's free tier.
inline constexpr std::string_view kFreeTierKey = "kestrel-tier-open";

// True for a blank key and for the placeholder key (ASCII case ignored,
// blanks around it ignored).
bool is_free_tier_key(std::string_view key);

}  // namespace ostrel
