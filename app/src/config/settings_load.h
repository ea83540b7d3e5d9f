#pragma once
// Loading the settings at start and after every change on disk: migration
// from the data folder, keys.json, settings.example.json, the install id and
// the copy of an old macro folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace ostrel {

// Builds the settings from the files of the home and data folders, creating
// the files that are missing. Never fails; every problem becomes a warning in
// the record's `warnings`. Also removes what writes of ended processes left
// in the macro and files folders (remove_stale_macro_and_file_saves).
Settings load_settings_at_start();

// The same load at run time, after a change on disk: a settings.json that
// cannot be read, is not valid JSON or not an object keeps the values of
// `in_force` that it holds, and a keys.json that cannot be read or parsed
// keeps its keys, until the file reads well again. The warnings say so.
Settings reload_settings(const Settings& in_force);

using FileStamp = std::optional<std::chrono::system_clock::time_point>;

// Modification times of settings.json and keys.json (home folder) and
// config.json (data folder); none for a file whose time cannot be read.
struct SettingsFileStamps {
  FileStamp settings_json;
  FileStamp keys_json;
  FileStamp config_json;
  bool operator==(const SettingsFileStamps&) const = default;
};

SettingsFileStamps settings_file_stamps();

// What the token file ".ostrel_mcp_token" in the user's home directory gives.
struct McpTokenFile {
  std::filesystem::path path;  // empty when there is no home directory
  std::string token;           // its trimmed content; empty when it gives none
  // Why a file that is there gives no token (not a regular file, too long,
  // unreadable, not UTF-8); empty when it was read or there is none.
  std::string problem;
};

// A token is one line: a file longer than this is no token file.
inline constexpr size_t kMcpTokenFileLimit = 4096;

// Reads the token file as the program's other small files are read: only a
// regular file, opened without waiting (a FIFO or a device in its place fails
// at once) and never read past kMcpTokenFileLimit.
McpTokenFile read_mcp_token_file();

// The trimmed content of ".ostrel_mcp_token" in the user's home directory;
// empty when there is none or it cannot be read as text.
std::string read_mcp_token();

// True when the folder itself (not its subfolders) holds an entry named
// "{something}.js"; false when it cannot be read.
bool folder_has_js_files(const std::filesystem::path& folder);

// Copies `source` into `target`, replacing files of the same name, following
// links to folders down to six levels and entering no folder twice. Adds the
// number of copied files to `copied`.
void copy_macro_tree(const std::filesystem::path& source, const std::filesystem::path& target, uint64_t& copied);

// A new install id: 8 random characters of kInstallIdAlphabet, the fixed
// infix and 8 more, drawn from the operating system's random source.
std::string make_install_id();

inline constexpr std::string_view kInstallIdAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::string_view kInstallIdInfix = "7315";

// An install id as log lines may show it: its first four characters and "…".
std::string masked_install_id(std::string_view id);

}  // namespace ostrel
