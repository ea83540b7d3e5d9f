#pragma once
// Bridge operations that open an address: in the preferred running browser,
// or typed into its address bar for addresses only the browser understands.

#include <optional>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "input/browser_methods.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "open": {url}; "run": {cmd: "open", target}.
Result<Json> op_open(BridgeContext& context, const Json& params);
Result<Json> op_run(BridgeContext& context, const Json& params);

// The running browsers that may open the address, most preferred first: by
// family (chrome, edge, firefox, brave, chromium, vivaldi, opera), each
// family's in the order given; an address typed into the address bar
// (chrome://, edge://, brave://, about:) only in the families that understand
// it (chrome:// in those built on Chromium). Browsers of no listed family are
// never taken.
std::vector<RunningBrowser> browsers_for_address(const std::vector<RunningBrowser>& browsers, std::string_view address);

// The first of browsers_for_address; none when no browser may open it.
std::optional<RunningBrowser> preferred_running_browser(const std::vector<RunningBrowser>& browsers,
                                                        std::string_view address = {});

}  // namespace ostrel
