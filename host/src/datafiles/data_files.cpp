/*
 * Locates the user's folders and reads and writes JSON data files. The home, data and desktop
 * paths come from environment variables, then the passwd entry, then user-dirs.dirs, with "." as
 * the last fallback. Loading checks UTF-8 and strips byte order marks before parsing. Saving
 * writes to a temporary file and replaces the target with it. save_json_file and merge_json_file
 * take a per-path mutex, and they hold it across the whole load, merge and save so that threads of
 * this process do not interleave.
 */
#include "datafiles/data_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "common/file_io.h"
#include "common/text.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// One mutex per target path, so that the threads of this process never
// interleave their saves of one file.
std::mutex& path_lock(const fs::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Keys are absolute, normalized paths, so "./a.json" and "a.json" share one mutex. If absolute()
  // fails, the path as given is used.
  fs::path key = fs::absolute(path, ec).lexically_normal();
  if (ec) key = path;
  std::lock_guard guard(table_lock);
  // Entries are never erased, so the returned reference stays valid for the life of the process.
  auto& slot = locks[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The XDG user directory named `name` ("DESKTOP") from user-dirs.dirs, or empty.
fs::path xdg_user_dir(std::string_view name, const fs::path& home) {
  fs::path config;
  const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path; otherwise ~/.config is used.
  if (xdg_config && xdg_config[0] == '/') {
    config = xdg_config;
  } else if (!home.empty()) {
    config = home / ".config";
  } else {
    return {};
  }
  std::ifstream in(config / "user-dirs.dirs");
  if (!in) return {};
  std::string wanted = "XDG_" + std::string(name) + "_DIR";
  std::string line;
  fs::path found;
  while (std::getline(in, line)) {
    std::string_view l = trim_text(line);
    // Blank lines and '#' comment lines are skipped.
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || trim_text(l.substr(0, eq)) != wanted) continue;
    std::string_view value = trim_text(l.substr(eq + 1));
    // Only double-quoted values are taken; the quotes are removed below.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // "$HOME/Desktop" becomes home/"Desktop", and absolute paths are taken as they are. Any other
    // form is ignored, and a later matching line overrides an earlier one.
    if (value.starts_with("$HOME/")) {
      if (!home.empty()) found = home / std::string(value.substr(6));
    } else if (value.starts_with("/")) {
      found = std::string(value);
    }
  }
  return found;
}

Status save_unlocked(const fs::path& path, const Json& value, FileAccess access) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Error{"cannot create " + parent.string() + ": " + os_error_text(ec.value())};
  }
  std::string text = to_pretty_json(value) + "\n";
  // The temporary name is unique per process and per call, so concurrent saves never share one.
  const fs::path tmp = temporary_save_path(path);
  AtomicReplace how;
  how.temp_name = tmp.string();
  how.target_name = path.string();
  how.owner_only = access == FileAccess::OwnerOnly;
  if (auto failed = replace_file_atomically(how, text)) {
    // The message names the target when the final replace fails, and the temporary file when the
    // write itself fails.
    if (failed->step == ReplaceFailure::Step::Replace) {
      return Error{"cannot replace " + path.string() + ": " + os_error_text(failed->error)};
    }
    return Error{"cannot write " + tmp.string() + ": " + os_error_text(failed->error)};
  }
  return {};
}

}  // namespace

fs::path user_home_dir() {
  const char* home = std::getenv("HOME");
  // A non-empty HOME wins; otherwise the passwd entry of the real user is used.
  if (home && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf reports no limit, a 16384-byte buffer is used.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0') {
    return result->pw_dir;
  }
  return {};
}

fs::path xdg_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // As with XDG_CONFIG_HOME, a relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
  if (xdg && xdg[0] == '/') return xdg;
  fs::path home = user_home_dir();
  if (home.empty()) return {};
  return home / ".local" / "share";
}

fs::path data_folder() {
  fs::path base = xdg_data_dir();
  // Without any home the folder lands under the working directory.
  if (base.empty()) base = ".";
  return base / "Ostrel RPA";
}

fs::path user_desktop_dir() { return xdg_user_dir("DESKTOP", user_home_dir()); }

fs::path default_home_dir() {
  fs::path base = user_desktop_dir();
  fs::path home = user_home_dir();
  // The fallback order is Desktop, then home, then ".", and "ostrel" is always appended.
  if (base.empty()) base = home;
  if (base.empty()) base = ".";
  return base / "ostrel";
}

fs::path resolve_home_dir() {
  auto config = load_json_file(data_folder() / "config.json");
  if (config.ok()) {
    const Json* dir = json_member(*config, "homeDir");
    if (dir && dir->is_string()) {
      // A homeDir that is blank, not a string, or in an unreadable config falls back to the
      // default.
      std::string_view trimmed = trim_text(dir->get_ref<const std::string&>());
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  return default_home_dir();
}

Result<Json> load_json_file(const fs::path& path) {
  int err = 0;
  auto read = read_file_string(path, &err);
  if (!read) {
    // The missing-file case gets its own text, which merge_json_file tells apart from real
    // failures.
    if (err == ENOENT) return Error{"missing"};
    return Error{"unreadable: " + read.error()};
  }
  const std::string& text = *read;
  // UTF-8 is checked over the whole file, before any byte order mark is stripped.
  if (!is_valid_utf8(text)) return Error{"unreadable: stream did not contain valid UTF-8"};
  std::string_view body = text;
  while (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);
  auto parsed = parse_json(body);
  if (!parsed) return Error{"invalid JSON in " + path.string() + ": " + parsed.error()};
  return parsed;
}

Status save_json_file(const fs::path& path, const Json& value, FileAccess access) {
  std::lock_guard guard(path_lock(path));
  return save_unlocked(path, value, access);
}

Result<Json> merge_json_file(const fs::path& path, const Json& patch, FileAccess access) {
  std::lock_guard guard(path_lock(path));
  Json base = Json::object();
  auto loaded = load_json_file(path);
  if (loaded.ok()) {
    // A file holding a non-object is replaced by the merge as if it had been empty.
    if (loaded->is_object()) base = std::move(loaded.value());
  } else if (loaded.error() != "missing") {
    return Error{loaded.error()};
  }
  if (patch.is_object()) {
    // A null in the patch deletes the key. Base {"a":1,"b":2} with patch {"b":null,"c":3} gives
    // {"a":1,"c":3}. A patch that is not an object rewrites the file unchanged.
    for (const auto& [key, value] : patch.items()) {
      if (value.is_null()) {
        base.erase(key);
      } else {
        base[key] = value;
      }
    }
  }
  // save_unlocked is used because this thread already holds the mutex, and std::mutex is not
  // recursive.
  auto saved = save_unlocked(path, base, access);
  if (!saved) return Error{saved.error()};
  return base;
}

fs::path temporary_save_path(const fs::path& target) {
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = target;
  // "config.json" becomes "config.json.1234.7.tmp" for pid 1234 and counter 7; "settings" becomes
  // "settings.json.1234.7.tmp".
  tmp.replace_extension("json." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp");
  return tmp;
}

Json file_mtime_ms(const fs::path& path) {
  struct stat st{};
  // Null covers both a failed stat and a pre-epoch time.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  // Seconds times 1000 plus the nanoseconds divided down, truncated: 5 s and 999999999 ns give
  // 5999.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000u + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Error invalid_utf8_path_error() { return Error{"path contains invalid UTF-8 characters"}; }

bool is_free_tier_key(std::string_view key) {
  std::string_view trimmed = trim_text(key);
  // A blank or all-whitespace key counts as the free tier.
  if (trimmed.empty()) return true;
  // Only the trimmed key is lowered, so the match ignores case only when kFreeTierKey is in lower
  // case.
  return trimmed.size() == kFreeTierKey.size() && ascii_lower(trimmed) == kFreeTierKey;
}

}  // namespace ostrel
