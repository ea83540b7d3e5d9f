#pragma once
// Input steps played through the RemoteDesktop portal session.

#include <functional>
#include <stop_token>

#include "desktop/input_actions.h"
#include "common/result.h"

namespace ostrel {

// Runs the steps in order with the portal session lock held for the whole
// batch, making the session when there is none. Pointer positions are in
// physical pixels; they become stream units through the stream's frame size,
// or without a frame through `default_scale` (physical pixels per unit).
// The first failing step ends the call: what the batch holds pressed is let
// go, and the session is dropped so that the next user makes a new one. A
// stop ends the making of the session with the stop error.
Status run_portal_input_actions(const InputActions& actions, const std::function<double()>& default_scale,
                                std::stop_token stop = {});

}  // namespace ostrel
