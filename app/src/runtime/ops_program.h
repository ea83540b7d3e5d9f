#pragma once
// Bridge operations on the program itself: its window, its version, the
// banner, the self-test, the run's result, trace notes, and the calls this
// program refuses.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

// "appFocus": un-minimises the program's window and brings it to the front.
Result<Json> op_app_focus(BridgeContext& context, const Json& params);
// "appVersion": the program's version.
Result<Json> op_app_version(BridgeContext& context, const Json& params);
// "banner": {html, durationMs?, seconds?} shown as plain text.
Result<Json> op_banner(BridgeContext& context, const Json& params);
// "selfTest": the self-test's answer.
Result<Json> op_self_test(BridgeContext& context, const Json& params);
// "macroResult": stores {value} as the run's result.
Result<Json> op_macro_result(BridgeContext& context, const Json& params);
// "offsetTrace": the prelude's trace note, not read.
Result<Json> op_offset_trace(BridgeContext& context, const Json& params);
// The calls this program does not offer: "screenshot", "appRun".
Result<Json> op_screenshot(BridgeContext& context, const Json& params);
Result<Json> op_app_run(BridgeContext& context, const Json& params);

// What a banner shows and for how long; none when its text is empty.
struct BannerRequest {
  std::string text;
  uint64_t hold_ms = 0;
  bool operator==(const BannerRequest&) const = default;
};
std::optional<BannerRequest> banner_request(const Json& params);

}  // namespace ostrel
