#include "config/settings_load.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "datafiles/folders.h"
#include "datafiles/free_tier_key.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxCopyDepth = 6;

// The files the program saves with save_json_file in the home and data
// folders: only their saves' temporary files are the program's to remove
// there (the home folder may be any folder the user chose).
constexpr std::string_view kHomeJsonFiles[] = {"settings.json", "keys.json", "settings.example.json"};
constexpr std::string_view kDataJsonFiles[] = {"config.json", "visual-compatibility.json"};

std::string keys_comment() {
  return "API keys for Ostrel (extension and desktop app). This file holds SECRETS: do not zip, sync or commit it. \"" +
         std::string(kFreeTierKey) +
         "\" = the Ostrel free tier (same as no key); replace it with your PRO key to move up.";
}

Json settings_example() {
  Json example = settings_to_json(default_settings());
  example["_comment"] = Json::array({
      "settings.json is shared by the Ostrel browser extension and the desktop app (Ostrel for Desktop).",
      "To change a setting, copy its key into settings.json next to this file. Unknown keys are kept; invalid "
      "JSON is reported and the file is left alone.",
      "Both programs reload settings.json when it changes and write it back atomically; the file wins over the "
      "extension's browser-storage copy when it is newer.",
      "Secrets (API keys) never go here — see keys.json.",
      "storageMode: 'browser' | 'tfile' (hard-drive mode: macros live in <home>/macros).",
      "macroDir: absolute path of the macro folder; empty = <home>/macros.",
      "ocrEngine: 1 | 2 | 3 (OCR.space engines) | 'local'.",
      "aiProvider: {provider: 'ostrel' | 'openrouter' | 'anthropic' | 'local', baseURL, model, label}; the key "
      "itself comes from keys.json.",
      "mcpBridgeEnabled / mcpBridgePort: the Claude Code MCP bridge (default port 50888).",
      "failsafeCorner: 'top-left' | 'off'; moving the mouse into the top-left screen corner aborts a run.",
      "playDesktopAnimations: overlay border, search areas, match marks, input cues.",
      "displayHint: which display desktop captures follow when the browser is not visible (empty = primary).",
  });
  return example;
}

// A load at start falls back to the defaults for a file it cannot use; a load
// at run time keeps what is in force (an editor that writes in two steps shows
// a cut-off file for a moment).
struct LoadMode {
  const Settings* in_force = nullptr;  // none at start
};

// The warning for a settings file that is there but cannot be used: what is
// wrong with it, naming the file, and what the program does meanwhile.
// Invalid JSON is named by place and kind alone: the files may hold secrets.
std::string file_fault_warning(const fs::path& path, const Error& error, std::string_view meanwhile) {
  // A JSON fault names the file already; a read fault does not.
  const std::string fault = error.is(ErrorKind::unreadable) ? error.with_context(path.string()).text() : error.text();
  return fault + " — " + std::string(meanwhile);
}

// Reads settings.json into a settings object, migrating from the data
// folder's config.json when it is missing. None when the file is there but
// cannot be used.
std::optional<Json> load_settings_object(Settings& s, const fs::path& home, LoadMode mode) {
  const fs::path path = home / "settings.json";
  auto loaded = load_json_file(path);
  if (loaded.ok()) {
    if (loaded->is_object()) return std::move(loaded.value());
    s.warnings.push_back(
        path.string() + " is not a JSON object — " +
        (mode.in_force ? "keeping the settings in force until it reads well again" : "using defaults"));
    return std::nullopt;
  }
  if (!loaded.error().is(ErrorKind::missing)) {
    s.warnings.push_back(file_fault_warning(path, loaded.error(),
                                            mode.in_force ? "keeping the settings in force until it reads well again"
                                                          : "keeping defaults until it is fixed"));
    return std::nullopt;
  }
  Settings migrated = default_settings();
  auto config = load_json_file(data_folder() / "config.json");
  if (config.ok() && config->is_object()) parse_settings_object(migrated, *config);
  Json generated = settings_to_json(migrated);
  auto merged = merge_json_file(path, generated);
  if (merged.ok()) {
    s.warnings.push_back("created " + path.string() + " (migrated from the app's config.json)");
    return std::move(merged.value());
  }
  s.warnings.push_back("cannot create " + path.string() + ": " + merged.error().text());
  return generated;
}

void load_keys(Settings& s, const fs::path& home, LoadMode mode) {
  const fs::path path = home / "keys.json";
  auto loaded = load_json_file(path);
  if (loaded.ok()) {
    s.keys = parse_keys_json(*loaded);
    return;
  }
  if (!loaded.error().is(ErrorKind::missing)) {
    if (mode.in_force) {
      s.keys = mode.in_force->keys;
      s.warnings.push_back(
          file_fault_warning(path, loaded.error(), "keeping the keys in force until it reads well again"));
    } else {
      s.warnings.push_back(file_fault_warning(path, loaded.error(), "keys unavailable until it is fixed"));
    }
    return;
  }
  ApiKeys created;
  created.ostrelAi = std::string(kFreeTierKey);
  Json file = keys_to_json(created);
  file["_comment"] = keys_comment();
  if (auto saved = save_json_file(path, file, FileAccess::OwnerOnly); saved) {
    s.keys.ostrelAi = created.ostrelAi;
    s.warnings.push_back("created " + path.string() + " with the free-tier placeholder");
  } else {
    s.warnings.push_back("cannot create keys.json: " + saved.error().text());
  }
}

// config.json points to the home folder: one that cannot be used leaves the
// settings in the default home folder, which the user should hear of.
void check_config_file(Settings& s) {
  const fs::path path = data_folder() / "config.json";
  auto loaded = load_json_file(path);
  if (loaded.ok() ? loaded->is_object() : loaded.error().is(ErrorKind::missing)) return;
  constexpr std::string_view kMeanwhile = "using the default home folder until it is fixed";
  if (loaded.ok()) {
    s.warnings.push_back(path.string() + " is not a JSON object — " + std::string(kMeanwhile));
  } else {
    s.warnings.push_back(file_fault_warning(path, loaded.error(), kMeanwhile));
  }
}

void ensure_install_id(Settings& s) {
  const fs::path config_path = data_folder() / "config.json";
  std::string stored;
  if (auto config = load_json_file(config_path); config.ok()) {
    const Json* id = json_member(*config, "installId");
    if (id != nullptr && id->is_string()) stored = id->get<std::string>();
  }
  if (!stored.empty() && !stored.starts_with("app-")) {
    s.installId = stored;
    return;
  }
  s.installId = make_install_id();
  (void)merge_json_file(config_path, Json{{"installId", s.installId}});
  if (!stored.empty()) {
    // The id is a credential of the vendor's AI service: warnings end up in log lines.
    s.warnings.push_back("install id " + masked_install_id(stored) + " replaced by " + masked_install_id(s.installId) +
                         " (the AI proxy's free-tier format)");
  }
}

void copy_old_macros(Settings& s) {
  const fs::path old_dir = data_dir() / "macros";
  const fs::path current = macro_dir();
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec) || old_dir == current) return;
  if (!folder_has_js_files(old_dir) || folder_has_js_files(current)) return;
  uint64_t copied = 0;
  copy_macro_tree(old_dir, current, copied);
  s.warnings.push_back("copied " + std::to_string(copied) + " macro files from " + old_dir.string() + " to " +
                       current.string() + " (the old folder is kept)");
}

using Identity = std::pair<dev_t, ino_t>;

std::optional<Identity> folder_identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

void copy_tree(const fs::path& source, const fs::path& target, int depth, std::set<Identity>& visited,
               uint64_t& copied) {
  if (auto id = folder_identity(source); id && !visited.insert(*id).second) return;
  std::error_code ec;
  fs::create_directories(target, ec);
  fs::directory_iterator it(source, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const fs::path name = entry.path().filename();
    std::error_code type_ec;
    if (fs::is_directory(entry.path(), type_ec)) {
      if (depth < kMaxCopyDepth) copy_tree(entry.path(), target / name, depth + 1, visited, copied);
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(entry.path(), target / name, fs::copy_options::overwrite_existing, copy_ec);
    if (!copy_ec) ++copied;
  }
}

// For kernels without getrandom(2). Without any random source the id cannot
// be made safely, so the program stops.
ssize_t read_urandom(unsigned char* buf, size_t size) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(size))) std::abort();
  return static_cast<ssize_t>(size);
}

Settings load_settings(LoadMode mode) {
  Settings s = default_settings();
  check_config_file(s);
  const fs::path home = resolve_home_dir();
  remove_stale_save_files(home, kHomeJsonFiles);
  remove_stale_save_files(data_folder(), kDataJsonFiles);
  if (const auto object = load_settings_object(s, home, mode)) {
    parse_settings_with_provider(s, *object);
  } else if (mode.in_force) {
    std::vector<std::string> warnings = std::move(s.warnings);
    s = *mode.in_force;
    s.warnings = std::move(warnings);
    // The keys are keys.json's, read next; a keys.json created now holds none of the old ones.
    s.keys = ApiKeys{};
  }
  load_keys(s, home, mode);
  const fs::path example = home / "settings.example.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(example, ec))) (void)save_json_file(example, settings_example());
  ensure_install_id(s);
  set_macro_dir_override(s.macroDir);
  copy_old_macros(s);
  return s;
}

}  // namespace

Settings load_settings_at_start() {
  Settings s = load_settings(LoadMode{});
  // After the settings: they name the macro folder.
  remove_stale_macro_and_file_saves();
  return s;
}

Settings reload_settings(const Settings& in_force) { return load_settings(LoadMode{&in_force}); }

SettingsFileStamps settings_file_stamps() {
  const fs::path home = resolve_home_dir();
  return SettingsFileStamps{file_modified_time(home / "settings.json"), file_modified_time(home / "keys.json"),
                            file_modified_time(data_folder() / "config.json")};
}

McpTokenFile read_mcp_token_file() {
  McpTokenFile file;
  const fs::path home = user_home_dir();
  if (home.empty()) return file;
  file.path = home / ".ostrel_mcp_token";
  int err = 0;
  auto text = read_regular_file_string(file.path, &err, RegularFileRead{.max_bytes = kMcpTokenFileLimit});
  if (!text) {
    if (err == EFBIG) {
      file.problem = "longer than " + std::to_string(kMcpTokenFileLimit) + " bytes";
    } else if (err != ENOENT) {
      file.problem = text.error().text();
    }
    return file;
  }
  if (!is_valid_utf8(*text)) {
    file.problem = "not UTF-8 text";
    return file;
  }
  file.token = std::string(trim_text(*text));
  return file;
}

std::string read_mcp_token() { return read_mcp_token_file().token; }

bool folder_has_js_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "js") == 0) return true;
  }
  return false;
}

void copy_macro_tree(const fs::path& source, const fs::path& target, uint64_t& copied) {
  std::set<Identity> visited;
  std::error_code ec;
  fs::create_directories(target, ec);
  // Never walk into the target while copying: it may lie inside the source.
  if (auto id = folder_identity(target)) visited.insert(*id);
  copy_tree(source, target, 0, visited, copied);
}

std::string make_install_id() {
  // 220 is the largest multiple of 55 that fits a byte: rejecting the bytes
  // above it keeps every character equally likely.
  constexpr unsigned kLimit = 220;
  std::string picked;
  while (picked.size() < 16) {
    unsigned char buf[32];
    ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) n = read_urandom(buf, sizeof buf);
    for (ssize_t i = 0; i < n && picked.size() < 16; ++i) {
      if (buf[i] < kLimit) picked += kInstallIdAlphabet[buf[i] % kInstallIdAlphabet.size()];
    }
  }
  return picked.substr(0, 8) + std::string(kInstallIdInfix) + picked.substr(8);
}

std::string masked_install_id(std::string_view id) {
  size_t end = 0;
  for (int chars = 0; chars < 4 && end < id.size(); ++chars) {
    ++end;
    while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xc0) == 0x80) ++end;
  }
  return std::string(id.substr(0, end)) + "…";
}

}  // namespace ostrel
