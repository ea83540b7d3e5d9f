#pragma once
// Bridge operations on the browser window and on the program itself: focus,
// move, size and rectangle of the browser window, opening an address, the
// banner, the program's own window, its version, the self-test, the run's
// result, trace notes, and the calls this program refuses.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "dispatch/host_dispatch.h"
#include "runtime/engine_slot.h"

namespace ostrel {

// "windowFocus": {"focused": true} once the browser is in front.
Result<Json> op_window_focus(BridgeContext& context, const Json& params);
// "windowMove": {x, y} of the outer top-left corner; the host's reply.
Result<Json> op_window_move(BridgeContext& context, const Json& params);
// "windowResize": {width, height} of the page; the page size afterwards.
Result<Json> op_window_resize(BridgeContext& context, const Json& params);
// "windowRect": the browser window's outer rectangle.
Result<Json> op_window_rect(BridgeContext& context, const Json& params);
// "appFocus": un-minimises the program's window and brings it to the front.
Result<Json> op_app_focus(BridgeContext& context, const Json& params);
// "appVersion": the program's version.
Result<Json> op_app_version(BridgeContext& context, const Json& params);
// "open": {url}; "run": {cmd: "open", target}.
Result<Json> op_open(BridgeContext& context, const Json& params);
Result<Json> op_run(BridgeContext& context, const Json& params);
// "banner": {html, durationMs?, seconds?} shown as plain text.
Result<Json> op_banner(BridgeContext& context, const Json& params);
// "selfTest": the self-test's answer.
Result<Json> op_self_test(BridgeContext& context, const Json& params);
// "macroResult": stores {value} as the run's result.
Result<Json> op_macro_result(BridgeContext& context, const Json& params);
// "offsetTrace": the prelude's trace note, not read.
Result<Json> op_offset_trace(BridgeContext& context, const Json& params);
// The calls this program does not offer: "windowMinimize", "screenshot", "appRun".
Result<Json> op_window_minimize(BridgeContext& context, const Json& params);
Result<Json> op_screenshot(BridgeContext& context, const Json& params);
Result<Json> op_app_run(BridgeContext& context, const Json& params);

// The running browser to open addresses in: of a "get_running_browsers"
// reply, the first entry of the most preferred family (chrome, edge, firefox,
// brave, chromium, vivaldi, opera); none for any other reply.
std::optional<Json> preferred_running_browser(const HostReply& reply);

// What a banner shows and for how long; none when its text is empty.
struct BannerRequest {
  std::string text;
  uint64_t hold_ms = 0;
  bool operator==(const BannerRequest&) const = default;
};
std::optional<BannerRequest> banner_request(const Json& params);

}  // namespace ostrel
