/*
 * Turns a desktop macro's call into a browser macro call. call_browser_macro validates the name,
 * picks the newest extension client that can play macros, checks the timeout option, registers the
 * call id, queues the call message and waits for its answer, removing the registration afterwards.
 * A registration that record_browser_call refuses gives a busy error before anything is sent.
 */
#include "runtime/ops_browser.h"

#include <cmath>

#include "runtime/run_targets.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// An absent key gives JSON null, which is what the message then carries.
Json param_or_null(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  return value != nullptr ? *value : Json();
}

}  // namespace

Result<std::chrono::milliseconds> browser_call_timeout(const Json& options) {
  const Json* given = json_member(options, "timeoutMs");
  // A missing or non-numeric timeoutMs silently gives the 15-minute default rather than an error.
  if (given == nullptr || !given->is_number()) return kDefaultBrowserCallTimeout;
  double ms = 0.0;
  // Traced: 1000 gives 1000 ms, -5 and 2.5 give the default, 0 and 3600001 are refused.
  if (given->is_number_unsigned()) {
    ms = static_cast<double>(given->get<uint64_t>());
  } else if (given->is_number_integer()) {
    if (given->get<int64_t>() < 0) return kDefaultBrowserCallTimeout;
    ms = static_cast<double>(given->get<int64_t>());
  } else {
    ms = given->get<double>();
    if (!std::isfinite(ms) || ms < 0.0 || std::floor(ms) != ms) return kDefaultBrowserCallTimeout;
  }
  if (ms < 1.0 || ms > static_cast<double>(kMaxBrowserCallTimeout.count())) {
    return Error::invalid("timeoutMs must be between 1 and 3600000");
  }
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

Result<Json> call_browser_macro(SharedState& state, const Json& params, WaitClock& clock) {
  const Json* given_name = json_member(params, "name");
  auto name = validate_macro_name(given_name != nullptr && given_name->is_string()
                                      ? given_name->get_ref<const std::string&>()
                                      : std::string_view());
  if (!name) return name.error();
  const auto client = last_play_capable_client(state);
  if (!client) return Error::not_found("No browser extension side panel is connected. Open Ostrel in the browser first.");
  const std::string call_id = make_browser_call_id();
  Json options = param_or_null(params, "options");
  auto timeout = browser_call_timeout(options);
  if (!timeout) return timeout.error();
  // Registration comes after the timeout check, so an invalid timeout leaves no call recorded.
  if (!record_browser_call(state, call_id, client->client_id)) return Error::busy("A browser submacro is already running");

  append_log(state, "status", "[browser: " + *name + "] called");
  queue_extension_message(state, client->client_id,
                          browser_call_message(call_id, *name, param_or_null(params, "args"), std::move(options)));
  auto result = await_browser_call_answer(state, call_id, client->client_id, *name, *timeout, clock);
  // The call is removed whether the wait succeeded or failed.
  remove_browser_call(state, call_id);
  if (result) {
    append_log(state, "status", "[browser: " + *name + "] returned");
  } else {
    append_log(state, "error", "[browser: " + *name + "] failed");
  }
  return result;
}

Result<Json> op_browser_run(BridgeContext& context, const Json& params) {
  // Uses the default steady wait clock.
  return call_browser_macro(*context.state, params);
}

}  // namespace ostrel
