#pragma once
// Bridge operations that open an address: in the preferred running browser,
// or typed into its address bar for addresses only the browser understands.

#include <optional>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "input/browser_methods.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "open": {url}; "run": {cmd: "open", target}.
Result<Json> op_open(BridgeContext& context, const Json& params);
Result<Json> op_run(BridgeContext& context, const Json& params);

// The running browser to open addresses in: the first of the most preferred
// family (chrome, edge, firefox, brave, chromium, vivaldi, opera); none when
// no browser is of one of them.
std::optional<RunningBrowser> preferred_running_browser(const std::vector<RunningBrowser>& browsers);

}  // namespace ostrel
