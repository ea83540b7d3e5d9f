// Requests that answer a desktop macro's browser call, relay the
// extension's log lines, and the visual chart.
#include "shared/browser_calls.h"
#include "links/extension/ext_requests.h"
#include "links/extension/visual_chart_action.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

struct MappedKind {
  const char* kind;
  const char* color;
};

MappedKind map_log_kind(const std::string& kind) {
  if (kind == "echo") return {"echo", ""};
  if (kind == "status") return {"status", ""};
  if (kind == "error") return {"error", "red"};
  if (kind == "warning") return {"info", "orange"};
  return {"info", ""};
}

}  // namespace

void log_extension_message(SharedState& state, const Json& message) {
  const MappedKind mapped = map_log_kind(text_field(message, "kind", "info"));
  std::string scope;
  if (text_field(message, "type") == "browser_call_log") {
    scope = " " + text_field(message, "id") + " " + text_field(message, "time");
  }
  append_log(state, mapped.kind, "[browser" + scope + "] " + text_field(message, "text"), mapped.color);
}

Status handle_browser_call_done(ExtConnection& connection, const Json& message) {
  store_browser_call_answer(connection.shared(), connection.client_id(), message);
  return {};
}

Status handle_browser_call_log(ExtConnection& connection, const Json& message) {
  SharedState& state = connection.shared();
  bool pending = false;
  {
    auto call = state.pending_browser_call.lock();
    pending = call->has_value() && is_pending_browser_call(connection.client_id(), message, **call);
  }
  if (pending) {
    // A browser macro that the running desktop macro called: its lines are that run's lines.
    RunLogTag tag;
    {
      auto run = state.run.lock();
      tag =
          run->macro_call ? RunLogTag{run->macro_call->macro_name, run->macro_call->call_id} : RunLogTag{run->name, {}};
    }
    RunLogScope scope(std::move(tag));
    log_extension_message(state, message);
  }
  return {};
}

Status handle_log(ExtConnection& connection, const Json& message) {
  log_extension_message(connection.shared(), message);
  return {};
}

Status handle_visual_chart(ExtConnection& connection, const Json& message) {
  Json id = field_or_null(message, "id");
  auto result = visual_chart_action(connection.shared(), connection.client_id(), message);
  if (!result) return connection.reply(Json{{"type", "error"}, {"id", std::move(id)}, {"message", result.error().text()}});
  return connection.reply(Json{{"type", "visual_chart_result"}, {"id", std::move(id)}, {"result", std::move(*result)}});
}

}  // namespace ostrel
