#pragma once
// A capture through the screen-cast stream of the portal session.

#include <memory>
#include <optional>
#include <stop_token>

#include "common/result.h"
#include "platform/wayland/portal.h"

namespace ostrel {

// The stream's latest frame, its pixels a tight RGBA8 buffer. Makes the
// session and starts the stream when there are none, and waits for the first
// frame of a new stream (up to 10 s, or 1.5 s when an earlier stream left a
// frame, which then serves); no wait lasts past the deadline. None when the
// screen cast is not tried: no session yet and no earlier consent. Otherwise
// the frame, or why the screen cast gave none (the session's failure, the
// stream's, no frame in time, a frame shorter than its size, a screen cast
// that gave no frame in time within the last minute), or the stop error when
// a stop came while the session was made or the frame awaited.
std::optional<Result<CastFrame>> capture_cast_frame(const std::shared_ptr<PortalService>& portal,
                                                    std::stop_token stop = {},
                                                    const std::optional<PortalDeadline>& deadline = std::nullopt);

}  // namespace ostrel
