/*
 * Builds the "status" JSON sent to a browser extension, and a short signature that lets a push
 * tell whether the watched values changed. build_status_message reads settings, permissions,
 * editor, run, MCP status and folders, each through its own copy or short lock.
 * current_status_signature reads only the four watched sources, and status_signature takes the
 * same four fields from a built message. Both join them with "|" in the same order, so the two
 * strings match when those values match.
 */
#include "links/extension/status_message.h"

#include <cmath>

#include "backend/permission_methods.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "config/product.h"
#include "config/settings.h"
#include "datafiles/folders.h"
#include "ai/ai_provider.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

// Kind::None gives the empty string, not null, so "lastResult" is always a JSON string.
const char* last_result_word(const RunOutcome& outcome) {
  switch (outcome.kind) {
    case RunOutcome::Kind::Succeeded: return "ok";
    case RunOutcome::Kind::Failed: return "failed";
    case RunOutcome::Kind::None: break;
  }
  return "";
}

// A missing member is written as null, so a message without "mcp" or "editor" still gives four
// fields.
std::string compact_or_null(const Json* value) { return value != nullptr ? to_compact_json(*value) : "null"; }

}  // namespace

Json build_status_message(SharedState& state) {
  const Settings settings = settings_snapshot(state);
  const PermissionStatus permissions = desktop_backend()->permission_status();
  const EditorState editor = state.editor_state.copy();
  const bool engine_running = state.engine_running.load();
  // The engine or a browser run being active is enough for "running".
  const bool running = engine_running || browser_run_active(state);
  const double runtime = run_elapsed_seconds(state);
  std::string run_name;
  RunOutcome outcome;
  {
    // The name and the outcome are read under one lock, so they describe the same run.
    auto run = state.run.lock();
    run_name = run->name;
    outcome = run->outcome;
  }
  const std::string mcp_status = state.mcp_status.copy();
  const std::string tool = join_tool_call_labels(state);
  const std::filesystem::path data = data_dir();
  const std::filesystem::path home = resolve_home_dir();
  const std::filesystem::path macros = macro_dir();

  return Json{
      {"type", "status"},
      {"appVersion", kAppVersion},
      {"hostVersion", kHostVersion},
      {"running", running},
      {"engineRunning", engine_running},
      {"runName", run_name},
      {"runtimeS", std::isfinite(runtime) ? Json(runtime) : Json()},
      {"lastResult", last_result_word(outcome)},
      {"mcp", {{"status", mcp_status}, {"tool", tool}}},
      {"permissions", permission_status_json(permissions)},
      {"settings", settings_to_json(settings)},
      {"dataDir", path_text(data)},
      {"homeDir", path_text(home)},
      {"settingsPath", path_text(home / "settings.json")},
      {"keysPath", path_text(home / "keys.json")},
      {"macroDir", path_text(macros)},
      {"editor", {{"name", editor.macro_name}, {"dirty", editor.dirty}}},
  };
}

// Must keep status_signature's order and separators: running, outcome Succeeded, status "off" and
// editor "a.js" give true|"ok"|"off"|"a.js".
std::string current_status_signature(SharedState& state) {
  // Each source is read under its own lock, so the four values are not one atomic snapshot.
  const std::string editor_name = state.editor_state.lock()->macro_name;
  const bool running = state.engine_running.load() || browser_run_active(state);
  const RunOutcome outcome = state.run.lock()->outcome;
  const std::string mcp_status = state.mcp_status.copy();
  const Json running_json = running;
  const Json last_result = last_result_word(outcome);
  const Json mcp = mcp_status;
  const Json editor = editor_name;
  return to_compact_json(running_json) + "|" + to_compact_json(last_result) + "|" + to_compact_json(mcp) + "|" +
         to_compact_json(editor);
}

std::string status_signature(const Json& status) {
  const Json* mcp = json_member(status, "mcp");
  const Json* editor = json_member(status, "editor");
  return compact_or_null(json_member(status, "running")) + "|" + compact_or_null(json_member(status, "lastResult")) +
         "|" + compact_or_null(mcp != nullptr ? json_member(*mcp, "status") : nullptr) + "|" +
         compact_or_null(editor != nullptr ? json_member(*editor, "name") : nullptr);
}

}  // namespace ostrel
