#pragma once
// Whether the desktop session is a Wayland one, where capture and input go
// through the desktop portal.

namespace ostrel {

// XDG_SESSION_TYPE is exactly "wayland", or WAYLAND_DISPLAY is present.
bool is_wayland_session();

}  // namespace ostrel
