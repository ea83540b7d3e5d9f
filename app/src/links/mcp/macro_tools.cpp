#include "links/mcp/macro_tools.h"

#include <filesystem>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "runtime/run_targets.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutsideFolder = "delete failed: the file lies outside the macro folder";
constexpr std::string_view kNeedsScript =
    "macro_json needs a \"Script\" string (the desktop app runs JS macros only, no \"Commands\" tables)";

std::string string_or_empty(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

ToolResult saved_reply(const std::string& file_name, const std::string& text) {
  return ToolResult::success("Saved " + file_name + " (" + std::to_string(text.size()) +
                             " chars) and opened it in the editor.");
}

// The file name of a "name" argument: trimmed, ".js" ensured.
std::string macro_file_name(const Json& args) { return with_js_ending(trim_text(string_or_empty(args, "name"))); }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// True when the name, read as a path from the macro folder (parts split at
// "/" and "\"), climbs above the folder: "../secret.txt" names a file beside
// it, though macro_path drops the ".." and looks inside.
bool climbs_out_of_folder(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

// True when `path` is `folder` or lies below it, component by component.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The name "create_macro" writes: the validated name when it is free, else
// "{stem}-2.js", "{stem}-3.js", … whichever is free first.
std::string free_macro_name(const std::string& validated) {
  const std::string_view stem(validated.data(), validated.size() - 3);
  return *first_free_macro_name(stem, ".js",
                                [](const std::string& name) -> Result<bool> { return !path_exists(macro_path(name)); });
}

}  // namespace

std::string with_js_ending(std::string_view name) {
  return name.ends_with(".js") ? std::string(name) : std::string(name) + ".js";
}

std::string no_macro_named_hint_error(std::string_view name) {
  return "no macro named '" + std::string(name) + "' — list_macros shows what exists";
}

ToolResult list_macros_tool() {
  const std::vector<std::string> names = list_macros();
  if (names.empty()) return ToolResult::success("No macros yet (desktop app). Create one with create_macro {Name, Script}.");
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += '\n';
    text += name;
  }
  return ToolResult::success(std::move(text));
}

ToolResult open_macro_tool(SharedState& state, const Json& args) {
  const std::string name(trim_text(string_or_empty(args, "name")));
  const std::string file_name = with_js_ending(name);
  auto text = read_file_string(macro_path(file_name));
  if (!text || !is_valid_utf8(*text)) return ToolResult::failure(no_macro_named_hint_error(name));
  state.editor_state.replace(EditorState{file_name, std::move(text.value()), false});
  return ToolResult::success("Opened " + file_name + " in the editor.");
}

ToolResult get_macro_tool(SharedState& state) {
  const EditorState editor = state.editor_state.copy();
  std::string name = editor.macro_name;
  while (name.ends_with(".js")) name.resize(name.size() - 3);
  return ToolResult::success(to_compact_json(Json{{"Name", name}, {"Script", editor.macro_text}}));
}

ToolResult save_macro_tool(SharedState& state, const Json& args, bool create) {
  auto parsed = parse_json(string_or_empty(args, "macro_json"));
  if (!parsed) return ToolResult::failure("macro_json is not valid JSON: " + parsed.error().text());
  const Json& macro = *parsed;
  const Json* script = json_member(macro, "Script");
  if (!macro.is_object() || macro.empty() || script == nullptr || !script->is_string()) {
    return ToolResult::failure(std::string(kNeedsScript));
  }
  const std::string& text = script->get_ref<const std::string&>();
  const std::string name(trim_text(string_or_empty(macro, "Name")));

  // Held through the existence checks and the write, so that two saves never
  // interleave.
  auto editor = state.editor_state.lock();
  std::string file_name;
  // A file that --run loaded from elsewhere goes back where it came from, as
  // the window's Save writes it: the macro folder's file of that name is
  // another macro.
  fs::path outside_file;
  if (create) {
    if (name.empty()) return ToolResult::failure("create_macro needs a Name");
    std::string flat = name;
    for (char& c : flat) {
      if (c == '/' || c == '\\') c = '_';
    }
    auto validated = validate_macro_name(flat);
    if (!validated) return ToolResult::failure(validated.error().text());
    file_name = free_macro_name(*validated);
  } else if (!editor->macro_name.empty()) {
    file_name = editor->macro_name;
    outside_file = editor->outside_file;
  } else if (name.empty()) {
    // A new macro without a name never replaces one saved before under the
    // same default name: it takes the next free one, as the window's Save does.
    Result<std::string> written = write_new_macro_file("Untitled", ".js", text);
    if (!written) return ToolResult::failure(written.error().text());
    *editor = EditorState{*written, text, false, {}};
    return saved_reply(*written, text);
  } else {
    auto validated = validate_macro_name(name);
    if (!validated) return ToolResult::failure(validated.error().text());
    file_name = *validated;
  }

  if (outside_file.empty()) {
    if (Status written = write_macro_file(file_name, text); !written) {
      return ToolResult::failure(written.error().text());
    }
  } else if (const Status written = replace_user_file(outside_file, text); !written) {
    return ToolResult::failure(written.error().text());
  }
  *editor = EditorState{file_name, text, false, std::move(outside_file)};
  return saved_reply(file_name, text);
}

ToolResult delete_macro_tool(const Json& args) {
  const std::string file_name = macro_file_name(args);
  if (climbs_out_of_folder(file_name)) return ToolResult::failure(std::string(kOutsideFolder));
  const fs::path path = macro_path(file_name);
  // Only a file in the macro folder goes: a folder inside it may be a link
  // to somewhere else, so the real folders are compared.
  std::error_code ec;
  const fs::path folder = fs::canonical(macro_dir(), ec);
  if (ec) return ToolResult::failure("delete failed: " + os_error_text(ec.value()));
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return ToolResult::failure("delete failed: " + os_error_text(ec.value()));
  if (!lies_within(parent, folder)) return ToolResult::failure(std::string(kOutsideFolder));
  if (::unlink((parent / path.filename()).c_str()) != 0) {
    return ToolResult::failure("delete failed: " + os_error_text(errno));
  }
  return ToolResult::success("Deleted " + file_name + ".");
}

}  // namespace ostrel
