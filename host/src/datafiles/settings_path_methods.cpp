/*
 * Answers the host's get_settings_paths and set_home_dir methods. settings_paths resolves the home
 * folder once and builds six paths from it and the data folder, failing on any that is not valid
 * UTF-8. It also reads the modification times of keys.json and settings.json, and
 * settings_paths_json turns all of this into the reply. set_home_dir_method writes or clears
 * homeDir in config.json, then answers with freshly computed paths, so the reply already shows the
 * new home.
 */
#include "datafiles/settings_path_methods.h"

#include <filesystem>

#include "common/text.h"
#include "datafiles/folders.h"
#include "datafiles/free_tier_key.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

Result<std::string> utf8_path_text(const fs::path& path) {
  std::string text = path.string();
  if (!is_valid_utf8(text)) return invalid_utf8_path_error();
  return text;
}

// A file's modification time as file_mtime_ms reads it.
std::optional<uint64_t> mtime_ms(const fs::path& path) {
  const Json ms = file_mtime_ms(path);
  // file_mtime_ms gives null for a file it cannot stat or one with a negative time, which becomes
  // no value here.
  if (!ms.is_number_unsigned()) return std::nullopt;
  return ms.get<uint64_t>();
}

}  // namespace

Result<SettingsPaths> settings_paths() {
  const fs::path home = resolve_home_dir();
  // The order matches the SettingsPaths fields that the text array fills below. Index 3 is
  // keys.json and index 5 is settings.json, the two whose times are read.
  const fs::path paths[] = {default_home_dir(), home / "settings.example.json", home, home / "keys.json",
                            data_folder() / "config.json", home / "settings.json"};
  std::string text[std::size(paths)];
  for (size_t i = 0; i < std::size(paths); ++i) {
    auto t = utf8_path_text(paths[i]);
    if (!t) return Error::settings_failed(t.error().text()).because(t.error());
    text[i] = std::move(*t);
  }
  return SettingsPaths{std::move(text[0]), std::move(text[1]), std::move(text[2]), std::move(text[3]),
                       std::move(text[4]), std::move(text[5]), mtime_ms(paths[3]), mtime_ms(paths[5])};
}

Json settings_paths_json(const SettingsPaths& paths) {
  const auto time = [](const std::optional<uint64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); };
  return Json{{"defaultHomeDir", paths.default_home_dir},
              {"examplePath", paths.example_path},
              {"freeTierKey", std::string(kFreeTierKey)},
              {"homeDir", paths.home_dir},
              {"keysMtime", time(paths.keys_mtime_ms)},
              {"keysPath", paths.keys_path},
              {"pointerPath", paths.pointer_path},
              {"settingsMtime", time(paths.settings_mtime_ms)},
              {"settingsPath", paths.settings_path}};
}

HostReply get_settings_paths_method(const Json&) {
  auto paths = settings_paths();
  if (!paths) return paths.error();
  return settings_paths_json(*paths);
}

HostReply set_home_dir_method(const Json& params) {
  const Json* p = json_member(params, "path");
  // A missing, non-string or blank path becomes empty. That stores null, which removes homeDir so
  // the default home applies again.
  const std::string path(p != nullptr && p->is_string() ? trim_text(p->get_ref<const std::string&>()) : "");
  const fs::path folder = data_folder();
  std::error_code ec;
  // A failure here is ignored, because the save below creates the folder itself and reports any it
  // cannot create.
  fs::create_directories(folder, ec);
  const fs::path config = folder / "config.json";
  const Json home_dir = path.empty() ? Json(nullptr) : Json(path);

  // A readable pointer file is merged, so that other members and concurrent
  // writers in this process are kept; a broken one is replaced.
  Status saved;
  auto loaded = load_json_file(config);
  // This load only picks the branch. merge_json_file loads the file again under its own lock.
  if (loaded.ok() || loaded.error().is(ErrorKind::missing)) {
    auto merged = merge_json_file(config, Json{{"homeDir", home_dir}});
    if (!merged) saved = merged.error();
  } else {
    // A pointer file that cannot be read or parsed is overwritten, losing any other members it
    // held.
    Json fresh = Json::object();
    if (!path.empty()) fresh["homeDir"] = path;
    saved = save_json_file(config, fresh);
  }
  if (!saved) return Error::settings_failed(saved.error().text()).because(saved.error());
  // The answer re-reads config.json, so it reflects what was just saved.
  return get_settings_paths_method(Json::object());
}

}  // namespace ostrel
