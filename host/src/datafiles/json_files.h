#pragma once
// The JSON file helpers every settings writer uses: load, merge-patch and
// atomic save, and the files' modification times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// Loads one JSON value from a regular file (a link to one counts); the open
// never waits, so a FIFO or device in its place is refused at once. Errors:
// "missing" (no such file), "unreadable: {}" (any other read failure, "not a
// regular file", text that is not UTF-8), "invalid JSON in {path}: line {},
// column {}: {kind}" (the place and kind alone: no byte of the text, which may
// hold secrets).
Result<Json> load_json_file(const std::filesystem::path& path);

enum class FileAccess {
  Default,    // a new file: 0666 before the process's file-creation mask; a file there keeps its mode
  OwnerOnly,  // 0600: files that hold secrets
};

// Pretty JSON plus a line feed, written as every write of a user's file is
// (replace_user_file): to a temporary file beside the file (beside the file a
// link at the path leads to, where the system follows it), made new and never
// through a link, flushed to the disk and renamed onto the file, the file's
// mode, owner and group kept (OwnerOnly: 0600 whatever it had); written in
// place where the rule says so. The temporary file's name is new for each
// save (json_save_temporary_name, with the process id): a name that is taken
// is passed over, never removed. Errors: "cannot create {folder}: {}",
// "cannot write {temporary}: {}" (creating, writing, flushing or closing it;
// with "File exists" when every name tried was taken), "cannot write {path}:
// {}" (a link the system does not follow, a FIFO, a file the process may not
// write, or a write in place), "cannot replace {path}: {}" (the rename or the
// folder's flush).
// Saves of one path within this process are serialised. Each save first
// removes from the folder what ended writes left there: the temporary files of
// this file's saves and the program's marked ones (remove_stale_save_files, in
// common/file_io.h).
Status save_json_file(const std::filesystem::path& path, const Json& value,
                      FileAccess access = FileAccess::Default);

// Loads the object at `path` (missing or not an object: empty), applies the
// patch's members in key order (null removes a key, anything else replaces it
// whole) and saves it. Answers the object as saved; a file that cannot be read
// is left alone, and the error names it: "unreadable: {path}: {}". Load, merge and save of one
// path are one step for the threads of this process.
Result<Json> merge_json_file(const std::filesystem::path& path, const Json& patch,
                             FileAccess access = FileAccess::Default);

// How many paths this process holds or waits for a save lock on; a path's
// lock lasts only while a save or merge of it holds or waits for it.
size_t json_file_locks_in_use();

// Modification time in milliseconds since the epoch (following links), or null.
Json file_mtime_ms(const std::filesystem::path& path);

// Modification time as a wall-clock time, or nothing.
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path);

}  // namespace ostrel
