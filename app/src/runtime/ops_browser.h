#pragma once
// The bridge operation behind osr.browser.run: a desktop macro calls a
// browser macro through the extension connection that can play it, and
// waits for its result.

#include <chrono>

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"
#include "shared/browser_calls.h"

namespace ostrel {

struct SharedState;

inline constexpr std::chrono::milliseconds kDefaultBrowserCallTimeout{900000};
inline constexpr std::chrono::milliseconds kMaxBrowserCallTimeout{3600000};

// The wait of a call with these options: their "timeoutMs" when it is a
// whole number of 1 .. 3600000; 15 minutes when it is absent, negative,
// fractional or not a number. A whole number out of range (0 among them) is
// refused with "timeoutMs must be between 1 and 3600000".
Result<std::chrono::milliseconds> browser_call_timeout(const Json& options);

// Calls the browser macro params.name with params.args and params.options on
// the newest extension connection that can play browser macros, and answers
// the macro's result value. Logs "[browser: {}] called", then "returned" or
// "failed".
Result<Json> call_browser_macro(SharedState& state, const Json& params, WaitClock& clock = steady_wait_clock());

// browserRun.
Result<Json> op_browser_run(BridgeContext& context, const Json& params);

}  // namespace ostrel
