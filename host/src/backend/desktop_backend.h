#pragma once
// The desktop back end: capture, input and permissions, either directly
// through X11 or through the desktop portal of a Wayland session. The session
// picks one at start-up (install_session_backend); the method folders reach
// the platform only through the installed one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "common/host_reply.h"
#include "common/input_actions.h"
#include "common/result.h"
#include "image/rect.h"

namespace ostrel {

enum class BackendKind { x11, portal };

struct PermissionStatus {
  bool accessibility = false;
  bool screen_recording = false;
};

struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
};

// A browser window's outer rectangle as set_browser_window_rect asks for it;
// what is not given stays as it is.
struct WindowPlacement {
  std::optional<int32_t> x;
  std::optional<int32_t> y;
  std::optional<int32_t> width;
  std::optional<int32_t> height;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual BackendKind kind() const = 0;

  // ---- Capture ----

  // The whole display that the hint selects (the default display without one).
  virtual Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint) = 0;
  // Whether a capture made now gets a newer frame than the stream frame
  // `token`; asking keeps a running stream in demand. Without a stream every
  // capture is fresh.
  virtual bool fresh_frame_ready(uint64_t token) = 0;
  // When no X server lists the monitors (`x_error` says why): the display a
  // capture uses, and the answer of get_display_list.
  virtual Result<ResolvedDisplay> display_without_x_server(const std::string& x_error) = 0;
  virtual HostReply display_list_without_x_server(const std::string& x_error) = 0;

  // ---- Input ----

  // Runs a non-empty list of steps in order; the first failing step ends it.
  virtual Status run_input(const InputActions& actions) = 0;

  // ---- Permissions ----

  virtual PermissionStatus permission_status() = 0;
  // The host method request_permission, its parameters as given once their
  // "kind" is known to be a string.
  virtual HostReply request_permission(const Json& params) = 0;

  // ---- Pointer and browser windows ----
  // Both back ends ask the X server here: a Wayland session's own (XWayland),
  // when it has one.

  virtual Result<PointerPosition> pointer_position();
  // Brings the browser window to the front; the error says why it stayed behind.
  virtual Status focus_browser();
  // Moves and sizes the browser window; its outer rectangle once it has settled.
  virtual Result<RectI32> place_browser_window(const WindowPlacement& placement);
  // The outer rectangle of the browser window to act on.
  virtual std::optional<RectI32> active_browser_rect();
};

// The installed back end; the X11 one until another is installed. Callers
// keep the pointer for the length of their call.
std::shared_ptr<DesktopBackend> desktop_backend();
// Installs a back end (nullptr puts the X11 one back); answers the previous one.
std::shared_ptr<DesktopBackend> install_desktop_backend(std::shared_ptr<DesktopBackend> backend);

// The choice, made once at start-up after the X11 preference has settled the
// environment: in a Wayland session the portal back end, with the desktop
// portal's service installed; otherwise the X11 back end. Answers the kind.
BackendKind install_session_backend();

std::shared_ptr<DesktopBackend> make_x11_backend();
// Works through the installed portal service (portal_service()).
std::shared_ptr<DesktopBackend> make_portal_backend();

}  // namespace ostrel
