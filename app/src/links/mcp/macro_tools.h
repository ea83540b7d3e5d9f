#pragma once
// The MCP tools that read and edit the macro folder and the window's editor:
// "list_macros", "open_macro", "get_macro", "set_macro", "create_macro" and
// "delete_macro". Each takes the call's arguments (an object; anything else
// has no arguments) and answers the tool's result.

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "links/mcp/tool_result.h"

namespace ostrel {

struct SharedState;

// The name with ".js" added unless it already ends so (exactly).
std::string with_js_ending(std::string_view name);

// "no macro named '{}' — list_macros shows what exists"
std::string no_macro_named_hint_error(std::string_view name);

ToolResult list_macros_tool();
ToolResult open_macro_tool(SharedState& state, const Json& args);
ToolResult get_macro_tool(SharedState& state);
// "set_macro" (create = false) and "create_macro" (create = true).
ToolResult save_macro_tool(SharedState& state, const Json& args, bool create);
ToolResult delete_macro_tool(const Json& args);

}  // namespace ostrel
