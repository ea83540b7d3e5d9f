/*
 * Works out the program's folders from the environment, the password database and the XDG
 * user-dirs file, reading them anew on each call. user_home_dir feeds xdg_data_dir and
 * default_home_dir. data_folder builds on xdg_data_dir, and resolve_home_dir reads config.json
 * there, falling back to default_home_dir. Nothing here creates a folder, and a lookup that finds
 * nothing falls back to the next choice rather than failing.
 */
#include "datafiles/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/file_io.h"
#include "common/text.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// The XDG user directory named `name` ("DESKTOP") from user-dirs.dirs, or empty.
fs::path xdg_user_dir(std::string_view name, const fs::path& home) {
  fs::path config;
  const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored. Without it and without a home there is no file
  // to read.
  if (xdg_config && xdg_config[0] == '/') {
    config = xdg_config;
  } else if (!home.empty()) {
    config = home / ".config";
  } else {
    return {};
  }
  auto text = read_file_string(config / "user-dirs.dirs");
  if (!text) return {};
  std::string wanted = "XDG_" + std::string(name) + "_DIR";
  std::string_view rest = *text;
  fs::path found;
  // Every line is scanned, so the last usable match wins: two XDG_DESKTOP_DIR lines give the
  // second one's folder. A value that is neither "$HOME/..." nor absolute is skipped and leaves
  // any earlier match in place.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view l = trim_text(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos || trim_text(l.substr(0, eq)) != wanted) continue;
    std::string_view value = trim_text(l.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Dropping the 6 bytes of "$HOME/" turns "$HOME/Desktop" into home/"Desktop". With no home
    // such a value is skipped.
    if (value.starts_with("$HOME/")) {
      if (!home.empty()) found = home / std::string(value.substr(6));
    } else if (value.starts_with("/")) {
      found = std::string(value);
    }
  }
  return found;
}

}  // namespace

fs::path user_home_dir() {
  const char* home = std::getenv("HOME");
  if (home && home[0] != '\0') return home;
  // sysconf answers -1 when it names no limit, and 16384 bytes then hold the entry's strings.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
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
  if (xdg && xdg[0] == '/') return xdg;
  fs::path home = user_home_dir();
  if (home.empty()) return {};
  return home / ".local" / "share";
}

fs::path data_folder() {
  fs::path base = xdg_data_dir();
  if (base.empty()) base = ".";
  return base / "Ostrel RPA";
}

fs::path user_desktop_dir() { return xdg_user_dir("DESKTOP", user_home_dir()); }

fs::path default_home_dir() {
  fs::path base = user_desktop_dir();
  fs::path home = user_home_dir();
  if (base.empty()) base = home;
  if (base.empty()) base = ".";
  return base / "ostrel";
}

fs::path resolve_home_dir() {
  auto config = load_json_file(data_folder() / "config.json");
  if (config.ok()) {
    const Json* dir = json_member(*config, "homeDir");
    if (dir && dir->is_string()) {
      // A configured folder has its surrounding blanks trimmed. A missing, unreadable or non-JSON
      // config, or a non-string or blank homeDir, falls through to the default.
      std::string_view trimmed = trim_text(dir->get_ref<const std::string&>());
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  return default_home_dir();
}

Error invalid_utf8_path_error() { return Error::malformed("path contains invalid UTF-8 characters"); }

}  // namespace ostrel
