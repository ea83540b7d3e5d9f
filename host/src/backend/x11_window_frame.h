#pragma once
// The window manager's frame around the application's window (an X11
// window), read on an X connection of the window's own. GLFW's frame query waits on its event queue while the
// window is unmapped (hidden or minimised) and can block there for good.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/wait_clock.h"
#include "desktop/backend_interface.h"
#include "image/rect.h"

namespace ostrel {

class X11Connection;

// Held while the window's toolkit opens its own X connection: the host's
// connects wait meanwhile (libXau builds the authority file's name in one
// static buffer).
[[nodiscard]] std::unique_lock<std::mutex> lock_window_connects();

// The frame's left, right, top and bottom widths.
using FrameExtents = std::array<uint32_t, 4>;

// How the window stands among the top-level windows of DISPLAY's server,
// asked over a connection the host keeps, on a worker of its own: none when
// the window is 0, or the server did not answer within `limit` (a server that
// hangs leaves its worker behind, and while a few wait no more are started).
std::optional<WindowStacking> x11_window_stacking(uint32_t window, std::chrono::milliseconds limit);

class WindowFrameReader {
 public:
  ~WindowFrameReader();

  // Connects to DISPLAY; none when that fails or `window` is 0.
  static std::unique_ptr<WindowFrameReader> open(uint32_t window);

  // The outer rectangle (frame included) in root pixels.
  std::optional<RectI32> outer_rect();

  // Where the window's own drawing area starts, in root pixels.
  std::optional<std::pair<int32_t, int32_t>> inner_origin();

  // Asks the window manager to move the window to the desktop shown now
  // (_NET_WM_DESKTOP) when it stands on another one, and waits until the
  // server has passed the request on: a request to activate the window sent
  // after it, on another connection, then reaches the manager later. Nothing
  // without desktops, or for a window on all of them.
  void move_to_current_desktop();

  // For a window not mapped yet: asks the window manager to announce the
  // frame it will add and waits up to `timeout` for it. Zeros without a
  // window manager that supports the request. The wait runs on `clock`.
  FrameExtents request_extents(std::chrono::milliseconds timeout, WaitClock& clock = steady_wait_clock());

 private:
  WindowFrameReader(std::unique_ptr<X11Connection> conn, uint32_t window);
  std::unique_ptr<X11Connection> conn_;
  uint32_t window_;
};

}  // namespace ostrel
