#pragma once
// A capture through the screen-cast stream of the portal session.

#include <memory>
#include <optional>
#include <stop_token>

#include "platform/wayland/portal.h"

namespace ostrel {

// The stream's latest frame, its pixels a tight RGBA8 buffer. Without an
// earlier consent no session is attempted. Makes the session and starts the
// stream when there are none, and waits for the first frame of a new stream
// (up to 10 s, or 1.5 s when an earlier stream left a frame, which then
// serves). None when the path is abandoned, which is never reported: no
// consent, no session, no stream, no frame in time, or a frame shorter than
// its size, or a stop while the session is made or the frame awaited.
std::optional<CastFrame> capture_cast_frame(const std::shared_ptr<PortalService>& portal, std::stop_token stop = {});

}  // namespace ostrel
