#pragma once
// The bridge dispatcher: every osr call of a desktop macro that needs the
// program arrives here as an operation name and a JSON parameter object.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"
#include "shared/stop_error.h"

namespace ostrel {

// One operation: the run's context and the parameters in, a JSON value (null
// allowed) or an error text out.
using BridgeOpHandler = Result<Json> (*)(BridgeContext& context, const Json& params);

enum class BridgeOpKind { Desktop, BrowserOnly };

struct BridgeOp {
  std::string_view name;
  BridgeOpKind kind = BridgeOpKind::Desktop;
  std::string_view browser_call;      // browser-only: the call named in the refusal
  BridgeOpHandler handler = nullptr;  // desktop only
};

// Every operation the dispatcher knows, family by family.
std::span<const BridgeOp> bridge_operations();

// The operations that write no "Executing" log line.
bool is_quiet_bridge_op(std::string_view op);

// The parameters of one call as the prelude sends them: the engine's JSON
// text of the macro's values, nested as deep as kScriptJsonNestingLimit
// allows, lone surrogates read as U+FFFD. Text that cannot be read fails with
// a text naming the call (the stop marker while a stop is pending), so that no
// operation runs on parameters it was not given.
Result<Json> read_bridge_params(BridgeContext& context, std::string_view op, std::string_view text);
// The same for text followed by kJsonReadPadding readable bytes: a big one is
// read where it lies instead of being copied first.
Result<Json> read_bridge_params_padded(BridgeContext& context, std::string_view op, std::string_view text);

// Runs one operation. A pending stop fails every name; unknown names and
// browser-only operations are refused with their texts.
Result<Json> dispatch_bridge_op(BridgeContext& context, std::string_view op, const Json& params);

// The text's first `max_chars` characters followed by "…" when it has more;
// characters are code points, not bytes.
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars);

}  // namespace ostrel
