#pragma once
// Input through the RemoteDesktop portal: the four notifications the input
// back end sends, each on a proxy of its own built on the session's bus
// connection. Errors read "portal_input: {step}: {bus error}", the step being
// "proxy" or the method's name.

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "platform/wayland/portal.h"

namespace ostrel {

// Pointer to (x, y) in the stream's logical space, on the session's stream node.
Status notify_pointer_motion_absolute(const PortalSession& session, double x, double y);
// A method whose arguments after the options are an int32 and a uint32:
// NotifyPointerButton (button code, state) and NotifyKeyboardKeysym (keysym, state).
Status notify_int_pair_call(const PortalSession& session, std::string_view method, int32_t first, uint32_t second);
Status notify_keyboard_keysym(const PortalSession& session, int32_t keysym, uint32_t state);
// One wheel notch: axis 0 vertical, 1 horizontal; steps +1 or -1.
Status notify_pointer_axis_discrete(const PortalSession& session, uint32_t axis, int32_t steps);

}  // namespace ostrel
