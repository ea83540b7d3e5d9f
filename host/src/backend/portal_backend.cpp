// The back end of a Wayland session: captures and input go through the
// desktop portal (the screen-cast stream, screenshots and RemoteDesktop). The
// session's X server, when it has one (XWayland), gives the monitor list, the
// pointer and the browser window, never a picture: its root window does not
// hold the Wayland desktop.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "backend/capture_backend.h"
#include "backend/desktop_backend.h"
#include "backend/displays.h"
#include "backend/portal_backend.h"
#include "backend/x11_backend.h"
#include "common/numbers.h"
#include "common/wall_clock.h"
#include "platform/wayland/cast_capture.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_input_actions.h"
#include "platform/wayland/wayland_outputs.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

// Set while this thread runs an input batch, which holds the session lock.
thread_local bool t_running_input = false;
// The stop and the deadline of the capture this thread runs: the display
// lookup may have to make the session first, and a stop ends that as it ends
// the capture, and so does the capture's deadline.
thread_local std::stop_token t_capture_stop;
thread_local std::optional<PortalDeadline> t_capture_deadline;
// Set while this thread runs a capture: its display lookup falls back on the
// portal's picture and drops the list's error text.
thread_local bool t_capturing = false;

// ---- Displays ----

// The X server's monitors (XWayland's, when the desktop has one), and the
// displays as the portal back end listed them last: what a display chosen
// from that list is cut from a screenshot by.
class Monitors {
 public:
  explicit Monitors(MonitorSource x_server) : x_server_(std::move(x_server)) {}
  Result<std::vector<DisplayInfo>> from_x_server() const { return x_server_(); }
  void keep(const std::vector<DisplayInfo>& displays) {
    std::lock_guard lock(mutex_);
    listed_ = displays;
  }
  // The displays last listed; the X server's own monitors where this back
  // end has listed none yet (a display chosen while another was installed).
  std::vector<DisplayInfo> listed() const {
    {
      std::lock_guard lock(mutex_);
      if (!listed_.empty()) return listed_;
    }
    auto read = from_x_server();
    return read ? std::move(*read) : std::vector<DisplayInfo>{};
  }

 private:
  const MonitorSource x_server_;
  mutable std::mutex mutex_;
  std::vector<DisplayInfo> listed_;
};


// The stream size the portal gave, making a session silently first when none
// was made yet and consent was given earlier (as a capture would). Not from
// within an input batch: that holds the session lock, and its session gave
// the size already.
StreamSize portal_geometry() {
  if (const StreamSize known = portal_stream_size(); known.width > 0 && known.height > 0) return known;
  if (t_running_input) return {};
  std::unique_lock lock(portal_session_mutex());
  if (!session_cache()) {
    if (!consent_marker_exists()) return {};
    (void)ensure_portal_session(lock, t_capture_stop, t_capture_deadline, SessionUse::capture);
  }
  return portal_stream_size();
}

// Without an X server the portal's picture (the screen-cast stream, or a
// screenshot) is the one display, at the desktop's origin, with the scale of
// the stream's frames; its id is 0, which names no RandR output.
Result<std::vector<DisplayInfo>> portal_displays(const Error& x_error) {
  const StreamSize stream = portal_geometry();
  if (!(stream.width > 0 && stream.height > 0)) {
    std::string text = x_error.text() + " — without an X server the display comes from the desktop portal's screen cast";
    // Asking the portal what it offers is only worth it for a text that is shown.
    if (t_capturing || t_running_input) return Error::general(std::move(text)).because(x_error);
    const auto lacking = session_interfaces_lacking();
    if (!lacking) {
      text += ", which needs access first, and this desktop's portal did not say whether it can give it (" +
              lacking.error().text() + "): use " + std::string(kWithoutPortalSession);
    } else if (!lacking->empty()) {
      text += ", but " + portal_lacks_text(*lacking) + ": use " + std::string(kWithoutPortalSession);
    } else {
      text += ", which needs access first: grant it in Ostrel Settings > Desktop Automation ('Request access')";
    }
    return Error::general(std::move(text)).because(x_error);
  }
  DisplayInfo display;
  display.scale = portal_frame_scale().value_or(1.0);
  display.width = static_cast<uint32_t>(std::min(stream.width, 4294967295.0));
  display.height = static_cast<uint32_t>(std::min(stream.height, 4294967295.0));
  display.primary = true;
  return std::vector<DisplayInfo>{display};
}

// The display for a hint; without a display list (no X server, no stream
// size yet: the list's error is the cause) the portal's picture at the scale
// of the stream's frames.
Result<ResolvedDisplay> portal_resolve(const std::optional<DisplayHint>& hint) {
  auto display = resolve_display(hint);
  if (display || display.error().cause == nullptr) return display;
  return ResolvedDisplay{portal_frame_scale().value_or(1.0), 0, 0, 0};
}

// ---- The scale the portal's pictures show ----

// The rectangle the X server's monitors cover together, in logical units: what
// a picture of the whole desktop shows.
struct DesktopBox {
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
};

std::optional<DesktopBox> desktop_box(const std::vector<DisplayInfo>& displays) {
  if (displays.empty()) return std::nullopt;
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const DisplayInfo& d : displays) {
    left = std::min<int64_t>(left, d.x);
    top = std::min<int64_t>(top, d.y);
    right = std::max<int64_t>(right, int64_t{d.x} + d.width);
    bottom = std::max<int64_t>(bottom, int64_t{d.y} + d.height);
  }
  if (right <= left || bottom <= top) return std::nullopt;
  return DesktopBox{left, top, right - left, bottom - top};
}

// Whether a picture of `width` x `height` shows the desktop at `scale`.
// Logical sizes are whole units: each side may be off by one unit's worth.
bool shows_desktop_at(uint32_t width, uint32_t height, const DesktopBox& desktop, double scale) {
  const double slack = std::max(scale, 1.0);
  return std::abs(scale * static_cast<double>(desktop.width) - width) <= slack &&
         std::abs(scale * static_cast<double>(desktop.height) - height) <= slack;
}

// Physical pixels per logical unit as a picture of the whole desktop,
// `width` x `height`, shows them; none when its two sides do not agree on one
// scale (it shows something else than the desktop).
std::optional<double> picture_scale_of(uint32_t width, uint32_t height, const std::optional<DesktopBox>& desktop) {
  if (!desktop || desktop->width <= 0 || desktop->height <= 0 || width == 0 || height == 0) return std::nullopt;
  const double scale = static_cast<double>(width) / static_cast<double>(desktop->width);
  if (!shows_desktop_at(width, height, *desktop, scale)) return std::nullopt;
  return scale;
}

// Keeps the scale the latest picture showed of the desktop (none: it showed
// none). The display choices remembered on the old scale go with it.
void note_picture_scale(std::optional<double> scale, const std::optional<DesktopBox>& desktop) {
  std::optional<PictureScale> noted;
  if (scale && desktop) noted = PictureScale{*scale, desktop->width, desktop->height};
  if (portal_picture_scale() == noted) return;
  set_portal_picture_scale(noted);
  clear_display_cache();
}

// The scale the latest picture showed, while the desktop keeps the size it had
// then: a change of scale changes the logical size the X server gives.
std::optional<double> picture_scale_for(const std::optional<DesktopBox>& desktop) {
  const auto noted = portal_picture_scale();
  if (!noted || !desktop || noted->desktop_width != desktop->width || noted->desktop_height != desktop->height) {
    return std::nullopt;
  }
  return noted->scale;
}

// ---- The scale the compositor shows ----

// XWayland gives an output a mode whose width is rounded down to a whole
// number of 8-pixel cells (1097 logical units become 1096).
constexpr int64_t kModeCell = 8;

// Whether the X server's size of a monitor is the output's logical size as
// XWayland rounds it for its mode.
bool same_size(int64_t x_size, int64_t output_size) {
  return x_size <= output_size && output_size - x_size < kModeCell;
}

// The output that shows an X server monitor: the one of its name, else the
// one at its place and of its size (XWayland's monitors are the outputs'
// logical rectangles), else the only one of a desktop of one monitor.
const WaylandOutput* output_of(const DisplayInfo& d, const std::vector<WaylandOutput>& outputs, size_t monitors) {
  for (const WaylandOutput& o : outputs) {
    if (!o.name.empty() && o.name == d.name) return &o;
  }
  for (const WaylandOutput& o : outputs) {
    if (o.x == d.x && o.y == d.y && same_size(d.width, o.width) && same_size(d.height, o.height)) return &o;
  }
  if (monitors == 1 && outputs.size() == 1) return &outputs.front();
  return nullptr;
}

// The rows of an output that its logical rectangle covers at the scale its
// width shows, which is what every picture of the desktop holds (the
// portal's shot, grim): all of them, unless the compositor cut the logical
// height to whole units. Sway at scale 1.75 shows 1920 x 1080 pixels as
// 1097 x 617 units; 617 units of 1920 / 1097 pixels are 1079.9 rows, and
// pictures hold 1079: the last row lies partly below the desktop.
uint32_t covered_rows(const WaylandOutput& o) {
  const int64_t rows = int64_t{o.pixel_width} * o.height / o.width;
  return static_cast<uint32_t>(std::clamp<int64_t>(rows, 0, o.pixel_height));
}

// Each X server monitor as the compositor shows it: the output's logical
// rectangle, the pixels it covers and their scale over that rectangle, which
// holds whatever sizes the X server gives (XWayland's are logical, their
// widths rounded). A monitor the compositor names no output for, or a
// compositor that cannot be asked, leaves the scale the portal's latest
// picture of this desktop showed, if any.
void scale_monitors(std::vector<DisplayInfo>& displays) {
  const auto outputs = wayland_outputs();
  const std::optional<double> shown = picture_scale_for(desktop_box(displays));
  for (DisplayInfo& d : displays) {
    const WaylandOutput* output = outputs ? output_of(d, *outputs, displays.size()) : nullptr;
    const std::optional<double> own =
        output ? picture_scale_of(static_cast<uint32_t>(output->pixel_width),
                                  static_cast<uint32_t>(output->pixel_height),
                                  DesktopBox{output->x, output->y, output->width, output->height})
               : std::nullopt;
    if (own) {
      d.x = output->x;
      d.y = output->y;
      d.width = static_cast<uint32_t>(output->width);
      d.height = static_cast<uint32_t>(output->height);
      d.scale = *own;
      d.pixel_width = static_cast<uint32_t>(output->pixel_width);
      d.pixel_height = covered_rows(*output);
    } else if (shown) {
      d.scale = *shown;
    }
  }
}

// A screenshot's bytes, as far as its scale goes: a whole-desktop picture,
// wherever it was taken (a permission probe too).
void note_shot_scale(const std::string& shot, const Monitors& monitors) {
  const auto header = read_png_header(std::span(reinterpret_cast<const uint8_t*>(shot.data()), shot.size()));
  if (!header) return;
  const auto listed = monitors.from_x_server();
  if (!listed) return;
  const auto desktop = desktop_box(*listed);
  note_picture_scale(picture_scale_of(header->width, header->height, desktop), desktop);
}

// ---- Capture ----

// The picture's part in the rectangle `x`, `y`, `w` x `h` (its pixels, with
// fractions) at `width` x `height`: each pixel is the picture's pixel under
// its centre. A compositor that draws a screen of a smaller scale into a shot
// of a larger one repeats each of the screen's pixels, and the middle of each
// repeat is that pixel.
RgbaImage sample_rgba(const RgbaImage& picture, double x, double y, double w, double h, uint32_t width,
                      uint32_t height) {
  RgbaImage out(width, height);
  if (picture.empty()) return out;
  auto index = [](double at, uint32_t size) {
    return static_cast<uint32_t>(std::clamp(std::floor(at), 0.0, static_cast<double>(size - 1)));
  };
  std::vector<uint32_t> columns(width);
  for (uint32_t k = 0; k < width; ++k) columns[k] = index(x + (k + 0.5) * w / width, picture.width);
  for (uint32_t j = 0; j < height; ++j) {
    const uint8_t* from = picture.row(index(y + (j + 0.5) * h / height, picture.height));
    uint8_t* to = out.row(j);
    for (uint32_t k = 0; k < width; ++k) std::memcpy(to + size_t{k} * 4, from + size_t{columns[k]} * 4, 4);
  }
  return out;
}

// The pixels a display shows, as many as the compositor says, else its
// logical size at its scale.
uint32_t display_pixels(uint32_t stated, uint32_t logical, double scale) {
  return stated > 0 ? stated : saturate_to_u32(std::round(scale * logical));
}

// The display `d` out of a whole-desktop screenshot. The portal's shot shows
// the desktop at the largest scale among its displays; each display is cut
// from it at its own place and scale, so that it shows its own pixels. A shot
// at another scale than the list's (read before a change of scale) is cut at
// the scale it shows, and the next choice reads the list anew; one whose
// sides agree on no scale with the desktop is cut at the display's own scale
// where the display fits it, else taken whole.
CaptureFrame frame_from_shot(RgbaImage shot, const ResolvedDisplay& d, const std::vector<DisplayInfo>& displays) {
  const std::optional<DesktopBox> desktop = desktop_box(displays);
  const std::optional<double> shown = picture_scale_of(shot.width, shot.height, desktop);
  note_picture_scale(shown, desktop);
  DisplayInfo info;
  double largest = 0;
  for (const DisplayInfo& listed : displays) {
    if (listed.id == d.id) info = listed;
    largest = std::max(largest, listed.scale);
  }

  if (shown && shows_desktop_at(shot.width, shot.height, *desktop, largest)) {
    const uint32_t w = display_pixels(info.pixel_width, info.width, info.scale);
    const uint32_t h = display_pixels(info.pixel_height, info.height, info.scale);
    if (w == 0 || h == 0 || (shot.width == w && shot.height == h)) return capture_frame_of(d, std::move(shot));
    const double s = *shown;
    const double x = s * static_cast<double>(info.x - desktop->left);
    const double y = s * static_cast<double>(info.y - desktop->top);
    const double in_shot_w = s * info.width;
    const double in_shot_h = s * info.height;
    if (std::abs(in_shot_w - w) < 1 && std::abs(in_shot_h - h) < 1) {
      const uint32_t left = std::min(saturate_to_u32(std::round(x)), shot.width);
      const uint32_t top = std::min(saturate_to_u32(std::round(y)), shot.height);
      return capture_frame_of(d, crop_rgba(shot, left, top, std::min(shot.width - left, w),
                                           std::min(shot.height - top, h)));
    }
    return capture_frame_of(d, sample_rgba(shot, x, y, in_shot_w, in_shot_h, w, h));
  }

  if (shown) clear_display_cache();
  ResolvedDisplay in_shot = d;
  if (shown) in_shot = ResolvedDisplay{*shown, d.id, info.x, info.y};
  const double s = in_shot.scale;
  // A scale the shot showed maps the desktop onto it exactly, from the
  // desktop's corner; the display's own may not (its sizes were cut to whole
  // logical units), and then the display must fit the shot.
  auto to_pixels = [&](double logical) {
    return saturate_to_u32(shown ? std::round(s * logical) : std::trunc(s * logical));
  };
  const uint32_t w = to_pixels(info.width);
  const uint32_t h = to_pixels(info.height);
  if (w == 0 || h == 0 || (shot.width == w && shot.height == h)) return capture_frame_of(in_shot, std::move(shot));
  // A shot of the desktop begins at its top-left corner, left of or above
  // (0, 0) where a screen lies there.
  const int64_t left = desktop ? desktop->left : 0;
  const int64_t top = desktop ? desktop->top : 0;
  const uint32_t x0 = to_pixels(static_cast<double>(in_shot.x - left));
  const uint32_t y0 = to_pixels(static_cast<double>(in_shot.y - top));
  if (!shown && (uint64_t{x0} + w > shot.width || uint64_t{y0} + h > shot.height)) {
    return capture_frame_of(in_shot, std::move(shot));
  }
  const uint32_t x = std::min(x0, shot.width);
  const uint32_t y = std::min(y0, shot.height);
  return capture_frame_of(in_shot, crop_rgba(shot, x, y, std::min(shot.width - x, w), std::min(shot.height - y, h)));
}

constexpr std::string_view kGrant = "grant screen capture in Ostrel Settings > Desktop Automation ('Request access')";

// What to do about a capture that the portal gave no picture for, knowing
// which of the session's interfaces the portal lacks (or why it did not say),
// by the rule input's texts follow too.
std::string capture_remedy(const Error& shot_error, const Result<std::vector<std::string>>& session_lacking) {
  const bool no_screenshot = missing_interface(shot_error) == kScreenshotInterface;
  std::vector<std::string> also_lacking;
  if (no_screenshot) also_lacking.emplace_back(kScreenshotInterface);
  const SessionRemedyWords words{
      "captures need " + std::string(no_screenshot ? "" : "its Screenshot to answer, or ") +
          std::string(kWithoutPortalSession),
      std::string(kGrant) + (no_screenshot ? " so that captures use its screen cast" : "") +
          ", or use an X11/Xorg session",
      no_screenshot ? "access to its screen cast is granted already: use an X11/Xorg session while the screen cast fails"
                    : "access to the screen cast is granted already: use an X11/Xorg session while the desktop's "
                      "portal gives no picture",
  };
  bool session_cached = false;
  {
    std::lock_guard lock(portal_session_mutex());
    session_cached = session_cache().has_value();
  }
  return session_remedy(session_lacking, session_cached || consent_marker_exists(), also_lacking, words);
}

// The screen cast ends this share of the capture's bound before the capture
// does, so that a screenshot still has time when the cast got no answer (a
// working portal takes well under a second for one).
constexpr int kScreenshotShareDivisor = 5;

PortalDeadline cast_deadline(const PortalDeadline& capture) {
  return PortalDeadline{capture.at - portal_capture_bound() / kScreenshotShareDivisor, capture.bound};
}

// The screen-cast stream, else a portal screenshot; never the X server's
// root window. No wait lasts past the deadline. A stop while the portal is
// asked ends the capture with the stop error.
Result<CaptureFrame> portal_capture(const ResolvedDisplay& d, const Monitors& monitors, std::stop_token stop,
                                    const PortalDeadline& deadline) {
  auto portal = portal_service();
  std::optional<Error> cast_failure;
  if (auto cast = capture_cast_frame(portal, stop, cast_deadline(deadline))) {
    if (*cast) {
      CastFrame& frame = cast->value();
      CaptureFrame out = capture_frame_of(d, RgbaImage{frame.width, frame.height, std::move(frame.rgba)});
      out.stream_meta = CaptureMeta{frame.sequence, frame.time_ms};
      // The stream shows one monitor, whole: its frame against the stream's
      // logical size is the scale.
      if (const auto shown = portal_frame_scale()) {
        out.scale = *shown;
        // The desktop is read only when the scale is news.
        if (const auto noted = portal_picture_scale(); !noted || noted->scale != *shown) {
          const auto listed = monitors.from_x_server();
          note_picture_scale(shown, listed ? desktop_box(*listed) : std::nullopt);
        }
      }
      return out;
    }
    if (cast->error().is_or_caused_by(ErrorKind::stopped)) return cast->error();
    cast_failure = cast->error();
  }

  // What the portal offers words the text of a capture it gives no picture
  // for. Asked after the screenshot's wait, the question would come past the
  // capture's bound: it is asked first, within half of what is left (a
  // working portal answers at once, and the answer is kept).
  const auto now = std::chrono::steady_clock::now();
  const bool in_time = now < deadline.at;
  const Error not_asked = Error::timed_out("not asked: " + deadline.bound + " had passed");
  const auto session_lacking =
      in_time ? session_interfaces_lacking(stop, PortalDeadline{now + (deadline.at - now) / 2, deadline.bound})
              : Result<std::vector<std::string>>(not_asked);
  if (!session_lacking && session_lacking.error().is_or_caused_by(ErrorKind::stopped)) return session_lacking.error();
  auto shot = in_time ? portal->portal_screenshot(false, stop, deadline)
                      : Result<std::string>(Error::wrap(ErrorKind::portal_screenshot, not_asked));
  if (!shot && shot.error().is_or_caused_by(ErrorKind::stopped)) return shot.error();
  if (shot) {
    set_screen_recording_flag(true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(shot->data());
    auto decoded = decode_png_rgba(std::span<const uint8_t>(bytes, shot->size()));
    if (!decoded) return Error::wrap(ErrorKind::capture_failed, "decode portal shot", decoded.error());
    return frame_from_shot(std::move(*decoded), d, monitors.listed());
  }
  if (in_time) set_screen_recording_flag(false);
  std::string text = "Wayland capture failed. ";
  if (cast_failure) text += "Screen cast: " + cast_failure->text() + " | ";
  text += "Portal: " + shot.error().text() + " — " + capture_remedy(shot.error(), session_lacking);
  return Error::capture_failed(std::move(text)).because(shot.error());
}

class PortalBackend : public DesktopBackend {
 public:
  explicit PortalBackend(MonitorSource x_monitors) : monitors_(std::move(x_monitors)) {}

  BackendKind kind() const override { return BackendKind::portal; }

  // The X server's monitors, at the scale the compositor shows them: the X
  // server of a Wayland desktop may give logical sizes with no scale at all.
  Result<std::vector<DisplayInfo>> displays() override {
    auto listed = monitors_.from_x_server();
    if (!listed) return portal_displays(listed.error());
    scale_monitors(*listed);
    monitors_.keep(*listed);
    return listed;
  }
  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop) override {
    // A later try of one capture the portal gave no picture for is not
    // another capture: it shares the first one's bound and its answer.
    OneCapture* const one = current_capture();
    if (one != nullptr && one->no_picture) return *one->no_picture;
    const CaptureInFlight in_flight;
    const auto bound = portal_capture_bound();
    const auto start = one != nullptr ? one->started : std::chrono::steady_clock::now();
    const PortalDeadline deadline{start + bound, "the capture's " + seconds_text(bound)};
    struct CaptureStop {
      CaptureStop(std::stop_token stop, const PortalDeadline& deadline) {
        t_capture_stop = std::move(stop);
        t_capture_deadline = deadline;
        t_capturing = true;
      }
      ~CaptureStop() {
        t_capture_stop = {};
        t_capture_deadline.reset();
        t_capturing = false;
      }
    } capture_stop(stop, deadline);
    auto display = portal_resolve(hint);
    if (!display) return display.error();
    auto frame = portal_capture(*display, monitors_, std::move(stop), deadline);
    if (!frame && one != nullptr && !frame.error().is_or_caused_by(ErrorKind::stopped)) one->no_picture = frame.error();
    return frame;
  }
  bool fresh_frame_ready(uint64_t token) override {
    capture_demand_ms().store(wall_clock_ms());
    return cast_frame_counter().load() > token;
  }

  Status run_input(const InputActions& actions, std::stop_token stop) override {
    struct RunningInput {
      RunningInput() { t_running_input = true; }
      ~RunningInput() { t_running_input = false; }
    } running;
    return run_portal_input_actions(
        actions,
        [] {
          auto display = portal_resolve(std::nullopt);
          return display ? display->scale : 1.0;
        },
        std::move(stop));
  }

  PermissionStatus permission_status(std::stop_token stop) override {
    if (input_consent_status()) return {true, true};
    // The flag's lock is not held across the probe: two callers may both probe, and the later store wins.
    PermissionFlag flag = screen_recording_flag();
    if (flag == PermissionFlag::unknown) {
      auto shot = portal_service()->portal_screenshot(false, std::move(stop), std::nullopt);
      // A stop is no answer from the desktop: what was known stays.
      if (!shot && shot.error().is_or_caused_by(ErrorKind::stopped)) return {false, false};
      if (shot) note_shot_scale(*shot, monitors_);
      set_screen_recording_flag(shot.ok());
      flag = shot ? PermissionFlag::granted : PermissionFlag::not_granted;
    }
    return {false, flag == PermissionFlag::granted};
  }
  bool request_permission(PermissionKind kind, std::stop_token stop) override {
    switch (kind) {
      case PermissionKind::accessibility:
        return request_input_access(std::move(stop));
      case PermissionKind::screen_recording: {
        auto portal = portal_service();
        auto shot = portal->portal_screenshot(false, stop, std::nullopt);
        if (shot) {
          note_shot_scale(*shot, monitors_);
        } else if (!shot.error().is_or_caused_by(ErrorKind::stopped)) {
          // The user may pick a part of the desktop in this one: no scale from it.
          shot = portal->portal_screenshot(true, stop, std::nullopt);
        }
        // A stop is no answer from the desktop: what was known stays.
        if (!shot && shot.error().is_or_caused_by(ErrorKind::stopped)) return false;
        set_screen_recording_flag(shot.ok());
        return shot.ok();
      }
      case PermissionKind::other:
        break;
    }
    return true;
  }

  // The session's X server (XWayland) has the pointer and the browser windows.
  Result<PointerPosition> pointer_position() override { return x11_->pointer_position(); }
  Status focus_browser(const std::optional<BrowserOwner>& owner, std::stop_token stop) override {
    return x11_->focus_browser(owner, std::move(stop));
  }
  Result<RectI32> place_browser_window(const WindowPlacement& placement) override {
    return x11_->place_browser_window(placement);
  }
  std::optional<RectI32> active_browser_rect() override { return x11_->active_browser_rect(); }

 private:
  const std::shared_ptr<DesktopBackend> x11_ = make_x11_backend();
  Monitors monitors_;
};

}  // namespace

// XWayland's monitors whole: one left of or above the first lies outside its
// screen, and its pixels come from the portal all the same.
std::shared_ptr<DesktopBackend> make_portal_backend() {
  return make_portal_backend([] { return x11_displays(MonitorExtent::whole); });
}

std::shared_ptr<DesktopBackend> make_portal_backend(MonitorSource x_monitors) {
  return std::make_shared<PortalBackend>(std::move(x_monitors));
}

}  // namespace ostrel
