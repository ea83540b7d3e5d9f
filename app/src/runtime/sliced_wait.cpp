/*
 * Runs one screen wait as a loop of host calls. Each call is capped by the kind's slice and by the
 * time still left, measured on the hooks' clock so that tests can drive time. Between calls the
 * loop refreshes the status line, writes one log line once a second call is needed, and checks the
 * run's stop flag. Every return path clears the status line. The four named waits only pick their
 * kind and keep the default hooks.
 */
#include "runtime/sliced_wait.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "common/wait_clock.h"
#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// A member ends the wait only when it is present and is the boolean true; an empty key, which
// kinds with one end key pass as the other, never matches.
bool holds_true(const Json& reply, std::string_view key) {
  if (key.empty()) return false;
  const Json* value = json_member(reply, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

Result<Json> sliced_wait(SharedState& state, const SlicedWaitKind& kind, std::string_view label, Json params,
                       uint64_t total_ms, const SlicedWaitHooks& hooks) {
  const auto now = [&] { return hooks.clock->now(); };
  const auto host = [&](const Json& p) { return hooks.host ? hooks.host(kind.method, p) : host_dispatch(kind.method, p); };
  const MonotonicTime start = now();
  // Whole seconds, rounded up: 2500 ms shows as 3 s, and 3000 ms also as 3 s.
  const uint64_t total_s = total_ms / 1000 + (total_ms % 1000 != 0 ? 1 : 0);
  const auto stopped = [&]() -> Result<Json> {
    set_status_line(state, "");
    return stop_error();
  };
  if (state.stop_requested.load()) return stopped();

  bool logged = false;
  for (;;) {
    const uint64_t elapsed = whole_ms_between(start, now());
    // The call gets the smaller of the time left and the slice: with total 2000, slice 800 and
    // 1500 ms elapsed, timeoutMs is 500; once past the total it is 0.
    params["timeoutMs"] = elapsed >= total_ms ? 0 : std::min(total_ms - elapsed, kind.slice_ms);
    if (total_ms > 0) {
      set_status_line(state, "waiting " + std::to_string(elapsed / 1000) + "/" + std::to_string(total_s) + " s for " +
                                 std::string(label));
    }
    HostReply reply = host(params);
    if (!reply) {
      set_status_line(state, "");
      return reply.error();
    }
    const bool ended = holds_true(*reply, kind.end_key) || holds_true(*reply, kind.other_end_key);
    // Once a slice could have covered the rest of the time, no further one
    // starts; but a slice that ended before its time leaves the rest to another.
    if (!ended && (elapsed + kind.slice_ms < total_ms || whole_ms_between(start, now()) < total_ms)) {
      // The log line comes only when another call follows, so a wait answered by its first reply
      // leaves no log.
      if (!logged) {
        append_log(state, "status", "waiting for " + std::string(label) + " (up to " + std::to_string(total_s) + " s)");
        logged = true;
      }
      // The stop flag is read only after a call has returned, never during one.
      if (state.stop_requested.load()) return stopped();
      continue;
    }
    Json out = std::move(*reply);
    // elapsedMs is added only to object replies; any other reply is returned as the host gave it.
    if (out.is_object()) out["elapsedMs"] = whole_ms_between(start, now());
    set_status_line(state, "");
    return out;
  }
}

Result<Json> sliced_wait_for_color_regions(SharedState& state, std::string_view label, Json params, uint64_t total_ms) {
  return sliced_wait(state, kColorRegionsWait, label, std::move(params), total_ms);
}

Result<Json> sliced_wait_for_image(SharedState& state, std::string_view label, Json params, uint64_t total_ms) {
  return sliced_wait(state, kImageWait, label, std::move(params), total_ms);
}

Result<Json> sliced_wait_for_text(SharedState& state, std::string_view label, Json params, uint64_t total_ms) {
  return sliced_wait(state, kTextWait, label, std::move(params), total_ms);
}

Result<Json> sliced_wait_for_still(SharedState& state, std::string_view label, Json params, uint64_t total_ms) {
  return sliced_wait(state, kStillWait, label, std::move(params), total_ms);
}

}  // namespace ostrel
