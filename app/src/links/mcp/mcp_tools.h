#pragma once
// The MCP tools: one worker thread per "tool_call" runs the named tool and
// sends its one "tool_result" through the session's result channel.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "links/mcp/run_report.h"
#include "links/mcp/tool_result.h"

namespace ostrel {

struct SharedState;
class ResultChannel;

// One tool call as the bridge session hands it to its worker.
struct ToolCallJob {
  std::shared_ptr<ResultChannel> results;
  std::string client_name;  // "MCP" when the call named none
  std::string tool;
  Json args;  // normally an object
  Json id;    // echoed back unchanged
  // The id as the bridge wrote it, where reading changed it.
  std::optional<std::string> id_text;
  std::shared_ptr<SharedState> state;
};

// Body of a tool call's worker thread: lists the call among the running ones
// ("{client}: {tool}") while the tool runs, then sends its "tool_result"; a
// result whose session has ended is dropped.
void mcp_tool_call_worker(ToolCallJob job);

// What the tools take from outside; tests replace parts of it.
struct McpToolHooks {
  RunWaitHooks run_wait;
};

// Runs one tool by name.
ToolResult mcp_tool_call(const std::shared_ptr<SharedState>& state, std::string_view tool, const Json& args,
                         const McpToolHooks& hooks = {});

// "no macro named '{}'"
std::string no_macro_named_error(std::string_view name);

}  // namespace ostrel
