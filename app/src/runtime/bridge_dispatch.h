#pragma once
// The bridge dispatcher: every osr call of a desktop macro that needs the
// program arrives here as an operation name and a JSON parameter object.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "runtime/engine_slot.h"

namespace ostrel {

// What every operation answers while a stop is pending.
inline constexpr std::string_view kStopError = "__osr_stop__: stopped by the user";

// One operation: the run's context and the parameters in, a JSON value (null
// allowed) or an error text out.
using BridgeOpHandler = Result<Json> (*)(BridgeContext& context, const Json& params);

enum class BridgeOpKind { Desktop, BrowserOnly };

struct BridgeOp {
  std::string_view name;
  BridgeOpKind kind = BridgeOpKind::Desktop;
  std::string_view browser_call;      // browser-only: the call named in the refusal
  BridgeOpHandler handler = nullptr;  // desktop: null while its family is not built
};

// Every operation the dispatcher knows, family by family.
std::span<const BridgeOp> bridge_operations();

// The operations that write no "Executing" log line.
bool is_quiet_bridge_op(std::string_view op);

// Runs one operation. A pending stop fails every name; unknown names and
// browser-only operations are refused with their texts.
Result<Json> dispatch_bridge_op(BridgeContext& context, std::string_view op, const Json& params);

// The text's first `max_chars` characters followed by "…" when it has more;
// characters are code points, not bytes.
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars);

}  // namespace ostrel
