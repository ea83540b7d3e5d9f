#include "links/extension/ext_requests.h"

#include <array>
#include <utility>

namespace ostrel {
namespace {

using Handler = Status (*)(ExtConnection&, const Json&);

constexpr std::array<std::pair<std::string_view, Handler>, 17> kHandlers = {{
    {"log", handle_log},
    {"ping", handle_ping},
    {"stop", handle_stop},
    {"error", handle_extension_error},
    {"run_done", handle_run_done},
    {"get_macro", handle_get_macro},
    {"get_status", handle_get_status},
    {"run_script", handle_run_script},
    {"save_macro", handle_save_macro},
    {"list_macros", handle_list_macros},
    {"macro_call", handle_macro_call},
    {"visual_chart", handle_visual_chart},
    {"get_settings", handle_get_settings},
    {"set_settings", handle_set_settings},
    {"browser_call_log", handle_browser_call_log},
    {"cancel_macro_call", handle_cancel_macro_call},
    {"browser_call_done", handle_browser_call_done},
}};

}  // namespace

std::string text_field(const Json& message, std::string_view key, std::string_view fallback) {
  const Json* value = json_member(message, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

Json field_or_null(const Json& message, std::string_view key) {
  const Json* value = json_member(message, key);
  return value != nullptr ? *value : Json();
}

Status dispatch_ext_request(ExtConnection& connection, const Json& message, const std::string& type) {
  for (const auto& [name, handler] : kHandlers) {
    if (name == type) return handler(connection, message);
  }
  return reply_unknown_type(connection, message, type);
}

}  // namespace ostrel
