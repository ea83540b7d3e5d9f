#pragma once
// Waits on the screen that the host answers itself (an image, a colour, a
// text, an area holding still or changing), split into host calls of a few
// hundred milliseconds, so that a run notices a stop between them and the
// status line shows what the run waits for.

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "dispatch/host_dispatch.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// One kind of wait: its host method, its longest host call and the reply
// members (booleans) that end it early.
struct SlicedWaitKind {
  std::string_view method;
  uint64_t slice_ms = 0;
  std::string_view end_key;
  std::string_view other_end_key;  // empty when there is one
};

inline constexpr SlicedWaitKind kColorRegionsWait{"wait_for_color_regions", 500, "found", {}};
inline constexpr SlicedWaitKind kImageWait{"wait_for_image", 800, "found", {}};
inline constexpr SlicedWaitKind kTextWait{"wait_for_text", 1200, "found", {}};
inline constexpr SlicedWaitKind kStillWait{"wait_for_still", 1500, "changed", "stilled"};

// The clock and the host the wait uses; host_dispatch when `host` is empty.
struct SlicedWaitHooks {
  WaitClock* clock = &steady_wait_clock();
  std::function<HostReply(std::string_view method, const Json& params)> host;
};

// Waits up to `total_ms` in host calls of at most the kind's slice, each with
// `params` and its "timeoutMs" set to the time left, until a reply ends it or
// the whole time has passed (a call that returns early leaves the rest of the
// time to further calls). Answers the last reply
// with "elapsedMs" set to the whole wait, the host's error text unchanged, or
// the stop error when a stop comes before or between calls. The status line
// is empty afterwards.
Result<Json> sliced_wait(SharedState& state, const SlicedWaitKind& kind, std::string_view label, Json params,
                       uint64_t total_ms, const SlicedWaitHooks& hooks = {});

Result<Json> sliced_wait_for_color_regions(SharedState& state, std::string_view label, Json params, uint64_t total_ms);
Result<Json> sliced_wait_for_image(SharedState& state, std::string_view label, Json params, uint64_t total_ms);
Result<Json> sliced_wait_for_text(SharedState& state, std::string_view label, Json params, uint64_t total_ms);
Result<Json> sliced_wait_for_still(SharedState& state, std::string_view label, Json params, uint64_t total_ms);

}  // namespace ostrel
