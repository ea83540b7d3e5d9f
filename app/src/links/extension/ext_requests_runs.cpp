// Requests that start, stop and report runs, and "ping".
#include <optional>

#include "common/text.h"
#include "links/extension/ext_requests.h"
#include "runtime/call_context.h"
#include "runtime/macro_run.h"
#include "runtime/run_targets.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr size_t kMaxMacroCallIdBytes = 160;

Status refuse_macro_call(ExtConnection& connection, const std::string& id, std::string error) {
  return connection.reply(
      Json{{"type", "macro_call_done"}, {"id", id}, {"ok", false}, {"error", std::move(error)}});
}

// Completes the recorded browser run `run_id` when this connection plays it.
// The run id is a small counter anyone could guess, so another connection's
// report is ignored.
void finish_own_browser_run(ExtConnection& connection, const std::string& run_id, bool ok, const std::string& error) {
  SharedState& state = connection.shared();
  bool mine = false;
  {
    auto run = state.browser_run.lock();
    mine = run->has_value() && (*run)->run_id == run_id && (*run)->connection_id == connection.client_id();
  }
  if (mine) finish_browser_run(state, run_id, ok, error);
}

}  // namespace

bool is_current_macro_call(uint64_t client_id, const Json& message, const MacroCallInfo& call) {
  const Json* id = json_member(message, "id");
  return call.client_id == client_id && id != nullptr && id->is_string() &&
         id->get_ref<const std::string&>() == call.call_id;
}

Status handle_run_script(ExtConnection& connection, const Json& message) {
  SharedState& state = connection.shared();
  Json id = field_or_null(message, "id");
  std::string name = text_field(message, "name", "extension");
  std::string script = text_field(message, "script");
  append_log(state, "info",
             "extension: run_script \"" + name + "\" (" + std::to_string(script.size()) + " chars)");
  if (trim_text(script).empty()) {
    return connection.reply(Json{{"type", "error"}, {"id", id}, {"message", "run_script: empty script"}});
  }
  const std::string log_name = name;
  auto serial = start_counted_macro_run(connection.shared_handle(), std::move(name), std::move(script),
                                        Json::object(), Json::object(), std::nullopt);
  if (!serial) {
    append_log(state, "info", "extension: run_script \"" + log_name + "\" refused — a macro is already running");
    return connection.reply(Json{{"type", "error"}, {"id", id}, {"message", "a macro is already running"}});
  }
  connection.owe_run_done(std::move(id), *serial);
  return {};
}

Status handle_macro_call(ExtConnection& connection, const Json& message) {
  SharedState& state = connection.shared();
  const Json* given_id = json_member(message, "id");
  const std::string id = given_id != nullptr && given_id->is_string() ? given_id->get<std::string>() : std::string();
  if (given_id == nullptr || !given_id->is_string() || id.empty() || id.size() > kMaxMacroCallIdBytes) {
    return refuse_macro_call(connection, id, "Invalid macro call id");
  }
  if (connection.owes_run_done() || connection.owes_macro_call_done() || state.engine_running.load()) {
    return refuse_macro_call(connection, id,
                             "The desktop app is busy running another macro; a call back into a waiting parent is "
                             "not supported");
  }
  const Json* args = json_member(message, "args");
  if (args == nullptr || !args->is_object()) {
    return refuse_macro_call(connection, id, "Macro arguments must be a plain object");
  }
  auto target = resolve_app_run_target(text_field(message, "name"));
  if (!target) return refuse_macro_call(connection, id, target.error().text());
  auto context = viewport_area_to_screen(field_or_null(message, "context"));
  if (!context) return refuse_macro_call(connection, id, context.error().text());

  MacroCallInfo call{id, target->name, connection.client_id()};
  if (!start_macro_run(connection.shared_handle(), target->name, std::move(target->source), *args,
                       std::move(*context), std::move(call))) {
    return refuse_macro_call(connection, id, "The desktop app is busy running another macro");
  }
  connection.owe_macro_call_done(id);
  return {};
}

Status handle_cancel_macro_call(ExtConnection& connection, const Json& message) {
  SharedState& state = connection.shared();
  bool cancel = false;
  {
    auto run = state.run.lock();
    cancel = run->macro_call.has_value() && is_current_macro_call(connection.client_id(), message, *run->macro_call);
  }
  if (cancel) request_stop(state, "browser submacro call cancelled");
  return {};
}

Status handle_stop(ExtConnection& connection, const Json&) {
  SharedState& state = connection.shared();
  request_stop(state, "Stop in the browser extension");
  append_log(state, "status", "Stop requested by the browser extension");
  std::optional<uint64_t> player;
  {
    auto run = state.browser_run.lock();
    if (run->has_value()) player = (*run)->connection_id;
  }
  if (player) queue_extension_message(state, *player, Json{{"type", "stop"}});
  return {};
}

Status handle_run_done(ExtConnection& connection, const Json& message) {
  const Json* ok = json_member(message, "ok");
  finish_own_browser_run(connection, text_field(message, "id"), ok != nullptr && ok->is_boolean() && ok->get<bool>(),
                         text_field(message, "error"));
  return {};
}

Status handle_extension_error(ExtConnection& connection, const Json& message) {
  const std::string text = text_field(message, "message", "unknown error");
  const Json* id = json_member(message, "id");
  if (id != nullptr && id->is_string()) {
    finish_own_browser_run(connection, id->get<std::string>(), false, text);
  } else {
    append_log(connection.shared(), "error", "browser extension: " + text);
  }
  return {};
}

Status handle_ping(ExtConnection& connection, const Json&) { return connection.send(Json{{"type", "pong"}}); }

}  // namespace ostrel
