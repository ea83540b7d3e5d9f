// Requests that read and write the macro folder and the settings, and
// "get_status".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "config/settings.h"
#include "datafiles/settings_path_methods.h"
#include "links/extension/ext_requests.h"
#include "links/extension/status_message.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

Json macro_names() {
  Json names = Json::array();
  for (std::string& name : list_macros()) names.push_back(std::move(name));
  return names;
}

Status reply_error(ExtConnection& connection, std::string message) {
  return connection.send(Json{{"type", "error"}, {"message", std::move(message)}});
}

// A name holding a NUL character would name another file than it says once
// it reaches the system (the path ends at the NUL).
bool names_a_file(std::string_view name) { return name.find('\0') == std::string_view::npos; }

Result<std::string> read_macro_text(const fs::path& path) {
  auto text = read_file_string(path);
  if (!text) return text.error();
  if (!is_valid_utf8(*text)) return Error::general("the file is not valid UTF-8 text");
  return text;
}

}  // namespace

Status handle_get_macro(ExtConnection& connection, const Json& message) {
  const std::string name = text_field(message, "name");
  auto text = names_a_file(name) ? read_macro_text(macro_path(name)) : Error::general(os_error_text(EINVAL));
  if (!text) return reply_error(connection, "get_macro " + name + ": " + text.error().text());
  return connection.send(Json{{"type", "macro"}, {"name", name}, {"script", std::move(*text)}});
}

Status handle_save_macro(ExtConnection& connection, const Json& message) {
  std::string name = text_field(message, "name");
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  if (!name.ends_with(".js")) name += ".js";
  const std::string script = text_field(message, "script");
  Status written = names_a_file(name) ? write_macro_file(name, script) : Error::general(os_error_text(EINVAL));
  if (!written) return reply_error(connection, "save_macro: " + written.error().text());
  return connection.send(Json{{"type", "macros"}, {"names", macro_names()}, {"saved", name}});
}

Status handle_list_macros(ExtConnection& connection, const Json&) {
  Json names = macro_names();
  return connection.send(
      Json{{"type", "macros"}, {"names", std::move(names)}, {"dir", to_utf8_lossy(macro_dir().native())}});
}

Status handle_get_settings(ExtConnection& connection, const Json&) {
  const Settings settings = settings_snapshot(connection.shared());
  auto paths = settings_paths();
  // The API keys go to the admitted extension, which shares keys.json.
  return connection.send(Json{{"type", "settings"},
                              {"settings", settings_to_json(settings)},
                              {"keys", keys_to_json(settings.keys)},
                              {"installId", settings.installId},
                              {"paths", paths ? settings_paths_json(*paths) : Json()}});
}

Status handle_set_settings(ExtConnection& connection, const Json& message) {
  SharedState& state = connection.shared();
  Status saved;
  {
    auto live = state.settings.lock();
    parse_settings_with_provider(*live, field_or_null(message, "settings"));
    saved = save_settings(*live);
  }
  Status replied;
  if (saved) {
    append_log(state, "info", "settings updated by the browser extension");
    replied = connection.send(Json{{"type", "set_settings_ok"}});
  } else {
    replied = reply_error(connection, "settings not saved: " + saved.error().text());
  }
  if (!replied) return replied;
  return connection.send(build_status_message(state));
}

Status handle_get_status(ExtConnection& connection, const Json&) {
  return connection.send(build_status_message(connection.shared()));
}

}  // namespace ostrel
