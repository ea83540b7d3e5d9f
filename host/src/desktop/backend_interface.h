#pragma once
// What a desktop back end does for the host, in the host's own types: its
// displays and their pictures, input, permissions, the pointer and the
// browser window. A back end is either X11 (the X server directly) or the
// desktop portal of a Wayland session; the session picks one at start-up and
// the method folders reach the platform only through it. The input steps a
// back end plays are in desktop/input_actions.h. A call that may wait on the
// desktop (a consent dialog of the portal) takes the caller's stop, which
// ends that wait at once with the stop error.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "desktop/input_actions.h"
#include "desktop/spare_frame_pixels.h"
#include "image/rect.h"
#include "image/rgb_image.h"

namespace ostrel {

enum class BackendKind { x11, portal };

// ---- Displays ----

// One display. Origins and sizes are logical units; hints and capture pixels
// are physical screen pixels (logical values times the scale factor).
struct DisplayInfo {
  uint32_t id = 0;  // RandR output id; 0 for the portal's one display without an X server
  int32_t x = 0;    // logical origin
  int32_t y = 0;
  uint32_t width = 0;  // logical size
  uint32_t height = 0;
  double scale = 1.0;  // physical pixels per logical unit
  bool primary = false;
  std::string name{};  // the output's name; empty when it has none
  // The pixels it shows, where the back end knows them (a Wayland output's
  // within its logical rectangle); 0: its logical size times its scale.
  uint32_t pixel_width = 0;
  uint32_t pixel_height = 0;
};

// The display chosen for a hint.
struct ResolvedDisplay {
  double scale = 1.0;
  uint32_t id = 0;
  // Origin in the display's own logical units: times the scale, where its
  // pixels begin in physical pixels. The logical origin, unless displays of
  // several scales share the desktop (see display_places).
  int32_t x = 0;
  int32_t y = 0;
};

// An area on the display of interest, in physical pixels; width and height > 0.
using DisplayHint = RectI32;

// ---- Capture ----

// Which screen-cast frame a capture came from.
struct CaptureMeta {
  uint64_t frame_token = 0;  // the cast frame's sequence number, never 0
  double time_ms = 0;        // wall-clock capture time of the frame
};

// One captured display.
struct CaptureFrame {
  double scale = 1.0;
  uint32_t display_id = 0;
  int32_t origin_x = 0;  // the resolved display's origin: times the scale, where the image lies
  int32_t origin_y = 0;
  RgbaImage image;       // the whole display in physical pixels
  // Set when the pixels came from the screen-cast stream. It travels with the
  // frame so that concurrent captures cannot pick up each other's.
  std::optional<CaptureMeta> stream_meta;

  CaptureFrame() = default;
  CaptureFrame(const CaptureFrame&) = default;
  CaptureFrame(CaptureFrame&&) noexcept = default;
  CaptureFrame& operator=(const CaptureFrame&) = default;
  CaptureFrame& operator=(CaptureFrame&&) noexcept = default;
  // The pixels stay for the next capture to write into.
  ~CaptureFrame() { keep_spare_frame_pixels(std::move(image.pixels)); }
};

// The part of one display's picture that an area covers: its pixels and
// where the first of them lies, in physical pixels. Empty when the area
// covers nothing of that display.
struct DisplayPart {
  RgbaImage image;
  int32_t x = 0;
  int32_t y = 0;

  DisplayPart() = default;
  DisplayPart(RgbaImage pixels, int32_t left, int32_t top) : image(std::move(pixels)), x(left), y(top) {}
  DisplayPart(const DisplayPart&) = default;
  DisplayPart(DisplayPart&&) noexcept = default;
  DisplayPart& operator=(const DisplayPart&) = default;
  DisplayPart& operator=(DisplayPart&&) noexcept = default;
  // The pixels of a large part stay for the next capture to write into.
  ~DisplayPart() { keep_spare_frame_pixels(std::move(image.pixels)); }
};

// ---- Permissions ----

// The permissions a back end may need; `other` is any kind it does not know,
// which it holds.
enum class PermissionKind { accessibility, screen_recording, other };

// The kind a permission method's "kind" names ("accessibility", "screenRecording").
PermissionKind permission_kind_named(std::string_view name);

struct PermissionStatus {
  bool accessibility = false;
  bool screen_recording = false;
};

// ---- Pointer and browser windows ----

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

// One running browser whose windows are meant: those its process owns
// (_NET_WM_PID), else, where none is found so (a browser in a process
// namespace of its own), those whose class names its family ("chromium",
// "firefox", ...).
struct BrowserOwner {
  uint32_t pid = 0;
  std::string family;
};

// How a window stands among the top-level windows, in root pixels: whether
// it is viewable (mapped, as is every window that holds it, so neither
// minimised nor on another workspace), the rectangle of its top-level window
// (its frame, when a window manager reparented it), and those of the
// viewable windows stacked above that, which hide what they cover of it.
struct WindowStacking {
  bool viewable = false;
  RectI32 top_level{};
  std::vector<RectI32> above;
};

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual BackendKind kind() const = 0;

  // ---- Displays and capture ----

  // The displays, monitor after monitor. The error's words say why there are
  // none; callers give it their own kind.
  virtual Result<std::vector<DisplayInfo>> displays() = 0;
  // The whole display that the hint selects (the default display without one).
  virtual Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop) = 0;
  // The part of the display that `area` selects (as capture_display chooses
  // it) which the area covers, read alone: the pixels of capture_display(area)
  // under the area, clipped to that frame where its origin and size place it.
  // The area's width and height count as unsigned. None from a back end that
  // captures whole displays only.
  virtual std::optional<Result<DisplayPart>> capture_display_part(const DisplayHint& area, std::stop_token stop) {
    (void)area;
    (void)stop;
    return std::nullopt;
  }
  // Whether a capture made now gets a newer frame than the stream frame
  // `token`; asking keeps a running stream in demand. Without a stream every
  // capture is fresh.
  virtual bool fresh_frame_ready(uint64_t token) = 0;

  // ---- Input ----

  // Runs a non-empty list of steps in order; the first failing step ends it.
  virtual Status run_input(const InputActions& actions, std::stop_token stop) = 0;

  // ---- Permissions ----

  // A stop ends a wait for the desktop's answer; what is not known then
  // counts as not held.
  virtual PermissionStatus permission_status(std::stop_token stop) = 0;
  PermissionStatus permission_status() { return permission_status({}); }
  // Asks for a permission (the desktop may ask the user); whether it is held.
  // A stop ends the asking; the permission then counts as not held.
  virtual bool request_permission(PermissionKind kind, std::stop_token stop) = 0;

  // ---- Pointer and browser windows ----

  virtual Result<PointerPosition> pointer_position() = 0;
  // Brings the browser window to the front (one of `owner`'s when given); the
  // error says why it stayed behind, of kind not_found when there is no such
  // window to bring. A stop ends the wait for the window to come, with the
  // stop error.
  virtual Status focus_browser(const std::optional<BrowserOwner>& owner, std::stop_token stop) = 0;
  Status focus_browser() { return focus_browser(std::nullopt, {}); }
  // Moves and sizes the browser window; its outer rectangle once it has settled.
  virtual Result<RectI32> place_browser_window(const WindowPlacement& placement) = 0;
  // The outer rectangle of the browser window to act on.
  virtual std::optional<RectI32> active_browser_rect() = 0;
};

}  // namespace ostrel
