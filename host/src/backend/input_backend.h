#pragma once
// The one place that injects input: a list of steps played in order through
// the installed back end (X11 synthetic input, or the RemoteDesktop portal).

#include <cstdint>
#include <stop_token>

#include "desktop/input_actions.h"
#include "common/result.h"

namespace ostrel {

// Runs the steps in order; the first failing step ends the call with its
// error text ("input_failed: ...", "input_backend_unavailable: ...",
// "portal_input: ..."). An empty list succeeds without touching a display.
// A stop ends a wait on the desktop portal (its consent dialog) with the
// stop error.
Status run_input_actions(const InputActions& actions, std::stop_token stop = {});

}  // namespace ostrel
