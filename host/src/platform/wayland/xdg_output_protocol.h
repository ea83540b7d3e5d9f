#pragma once
// The xdg-output protocol (zxdg_output_manager_v1, version 3), as libwayland
// takes an interface: the compositor's own description of where its outputs
// lie on the desktop and how large they are there, in logical units. One
// description serves the client that reads it and a test's compositor.

#include <wayland-util.h>

#include <cstdint>

namespace ostrel {

extern const wl_interface kXdgOutputManagerInterface;  // "zxdg_output_manager_v1"
extern const wl_interface kXdgOutputInterface;         // "zxdg_output_v1"

// Requests of the manager: destroy, get_xdg_output(new id, wl_output).
inline constexpr uint32_t kXdgOutputManagerDestroy = 0;
inline constexpr uint32_t kXdgOutputManagerGetXdgOutput = 1;
// The output's request: destroy.
inline constexpr uint32_t kXdgOutputDestroy = 0;
// The output's events, in their order: logical_position(x, y),
// logical_size(width, height), done, name (version 2), description (version 2).
inline constexpr uint32_t kXdgOutputLogicalPosition = 0;
inline constexpr uint32_t kXdgOutputLogicalSize = 1;
inline constexpr uint32_t kXdgOutputDone = 2;
inline constexpr uint32_t kXdgOutputName = 3;
inline constexpr uint32_t kXdgOutputDescription = 4;

}  // namespace ostrel
