#pragma once
// The host methods get_settings_paths and set_home_dir: where the settings,
// keys and the home-folder pointer live, and moving the home folder.

#include <cstdint>
#include <optional>
#include <string>

#include "common/host_reply.h"

namespace ostrel {

// Where the settings live, each path as UTF-8 text.
struct SettingsPaths {
  std::string default_home_dir;
  std::string example_path;  // settings.example.json in the home folder
  std::string home_dir;
  std::string keys_path;
  std::string pointer_path;  // config.json in the data folder, naming the home folder
  std::string settings_path;
  // Modification times in milliseconds since the epoch; none for a missing file.
  std::optional<uint64_t> keys_mtime_ms;
  std::optional<uint64_t> settings_mtime_ms;
};

// The paths now. A path that is no UTF-8 text fails as "settings_failed: ...".
Result<SettingsPaths> settings_paths();

// get_settings_paths' answer: the paths, their times (null for none) and the
// free tier key.
Json settings_paths_json(const SettingsPaths& paths);

HostReply get_settings_paths_method(const Json& params);
HostReply set_home_dir_method(const Json& params);

}  // namespace ostrel
