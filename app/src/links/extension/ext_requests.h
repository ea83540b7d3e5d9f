#pragma once
// The requests of an admitted extension connection: the dispatcher by
// message type, and one handler per type, in three families: runs and stops
// (ext_requests_runs.cpp), macros and settings (ext_requests_macros.cpp),
// browser calls, log lines and the visual chart (ext_requests_browser.cpp).
// Fields are read leniently: a missing field or one of another JSON type
// takes its default. A handler's error is a failed send, which ends the
// connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "links/extension/ext_connection.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// Hands the message to the handler of its type (exact, case-sensitive); any
// other type, the empty one included, gets reply_unknown_type.
Status dispatch_ext_request(ExtConnection& connection, const Json& message, const std::string& type);

// The member `key` when it is text, else `fallback`.
std::string text_field(const Json& message, std::string_view key, std::string_view fallback = {});
// The member `key` as it is, or null when absent.
Json field_or_null(const Json& message, std::string_view key);

// Runs and stops.
Status handle_run_script(ExtConnection& connection, const Json& message);
Status handle_macro_call(ExtConnection& connection, const Json& message);
Status handle_cancel_macro_call(ExtConnection& connection, const Json& message);
Status handle_stop(ExtConnection& connection, const Json& message);
Status handle_run_done(ExtConnection& connection, const Json& message);
Status handle_extension_error(ExtConnection& connection, const Json& message);
Status handle_ping(ExtConnection& connection, const Json& message);

// True when the call came from connection `client_id` and the message's "id"
// is the call's id, as text.
bool is_current_macro_call(uint64_t client_id, const Json& message, const MacroCallInfo& call);

// Macros and settings.
Status handle_get_macro(ExtConnection& connection, const Json& message);
Status handle_save_macro(ExtConnection& connection, const Json& message);
Status handle_list_macros(ExtConnection& connection, const Json& message);
Status handle_get_settings(ExtConnection& connection, const Json& message);
Status handle_set_settings(ExtConnection& connection, const Json& message);
Status handle_get_status(ExtConnection& connection, const Json& message);

// Browser calls, log lines and the visual chart.
Status handle_browser_call_done(ExtConnection& connection, const Json& message);
Status handle_browser_call_log(ExtConnection& connection, const Json& message);
Status handle_log(ExtConnection& connection, const Json& message);
Status handle_visual_chart(ExtConnection& connection, const Json& message);

// Writes an extension's log line: "[browser] {text}", or for a browser
// call's line "[browser {id} {time}] {text}"; the kinds "echo", "status" and
// "error" (red) are kept, "warning" becomes "info" in orange, anything else
// plain "info".
void log_extension_message(SharedState& state, const Json& message);

}  // namespace ostrel
