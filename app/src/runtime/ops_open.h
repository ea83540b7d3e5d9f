#pragma once
// Bridge operations that open an address: in the preferred running browser,
// or typed into its address bar for addresses only the browser understands.

#include <optional>

#include "common/json.h"
#include "common/result.h"
#include "dispatch/host_dispatch.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "open": {url}; "run": {cmd: "open", target}.
Result<Json> op_open(BridgeContext& context, const Json& params);
Result<Json> op_run(BridgeContext& context, const Json& params);

// The running browser to open addresses in: of a "get_running_browsers"
// reply, the first entry of the most preferred family (chrome, edge, firefox,
// brave, chromium, vivaldi, opera); none for any other reply.
std::optional<Json> preferred_running_browser(const HostReply& reply);

}  // namespace ostrel
