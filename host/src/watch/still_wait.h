#pragma once
// Stillness and change of one screen area: the exact comparison of
// successive crops, and the host method wait_for_still.

#include <cstdint>
#include <optional>
#include <stop_token>

#include "backend/displays.h"
#include "capture/capture_cache.h"
#include "common/host_reply.h"
#include "common/poll_until.h"
#include "common/wait_clock.h"
#include "image/rgb_image.h"

namespace ostrel {

enum class CropChange {
  first,    // nothing to compare with yet
  same,     // equal in size and in every byte
  changed,  // another size, or at least one byte differs
};

// Compares each crop with the one before it, exactly: one level of one
// channel is a change. Holds only the latest crop.
class CropChangeTracker {
 public:
  CropChange observe(RgbImage crop);
  void reset() { previous_.reset(); }

 private:
  std::optional<RgbImage> previous_;
};

struct StillWaitRequest {
  RectU32 area;
  bool until_change = false;  // false: wait for stillness
  int64_t still_ms = 800;
  int64_t timeout_ms = 15000;
  int64_t interval_ms = 60;
  std::optional<DisplayHint> display_hint;
};

// The parameters of wait_for_still with their defaults and clamps.
Result<StillWaitRequest> read_still_wait_request(const Json& params);

struct StillWaitResult {
  bool reached = false;  // the area stilled (or, waiting for a change, changed)
  uint64_t elapsed_ms = 0;
};

// Captures the area every interval (poll_until) until it has held still for
// still_ms (or, waiting for a change, until it differs from the capture
// before), the timeout passes or `stop` is requested. Its times come from
// `clock`.
Result<StillWaitResult> run_still_wait(const StillWaitRequest& request, WaitClock& clock, std::stop_token stop,
                                       const WaitProgress& progress = {});

// {"stilled"|"changed": bool, "elapsedMs": n}.
Json still_wait_reply(const StillWaitRequest& request, const StillWaitResult& result);

// The host method wait_for_still: read_still_wait_request, then
// run_still_wait on the steady clock.
HostReply wait_for_still_method(const Json& params, std::stop_token stop);

}  // namespace ostrel
