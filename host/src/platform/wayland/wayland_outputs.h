#pragma once
// The Wayland compositor's own description of its outputs (wl_output and
// xdg-output): where each lies on the desktop and how large it is there, in
// logical units, and how many pixels it shows. It follows the compositor's
// scale as it changes, which the X server of a Wayland desktop (XWayland)
// does not tell: that one gives logical sizes and no scale.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel {

struct WaylandOutput {
  std::string name;  // "HEADLESS-1"; empty when the compositor names none
  int32_t x = 0;     // logical position on the desktop
  int32_t y = 0;
  int32_t width = 0;  // logical size (xdg-output's; else the pixels over the output's scale)
  int32_t height = 0;
  int32_t pixel_width = 0;  // the current mode as the output shows it (turned when the output is)
  int32_t pixel_height = 0;
};

// Asks the compositor of WAYLAND_DISPLAY (a socket name in XDG_RUNTIME_DIR,
// or a path) on a connection of its own, closed before the answer. A
// compositor that has not answered within `limit` is given up. Errors: no
// Wayland display named, the library or the compositor unreachable, no
// answer in time; libwayland-client is loaded by the first call.
Result<std::vector<WaylandOutput>> wayland_outputs(std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace ostrel
