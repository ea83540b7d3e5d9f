// The back end of a Wayland session: captures and input go through the
// desktop portal (the screen-cast stream, screenshots and RemoteDesktop), with
// the session's X server, when it has one, as the fallback for captures and
// the source of the monitor list, the pointer and the browser window.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>

#include "backend/capture_backend.h"
#include "backend/desktop_backend.h"
#include "backend/displays.h"
#include "backend/x11_backend.h"
#include "common/numbers.h"
#include "common/wall_clock.h"
#include "png/png_codec.h"
#include "platform/wayland/cast_capture.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_input_actions.h"

namespace ostrel {
namespace {

// Set while this thread runs an input batch, which holds the session lock.
thread_local bool t_running_input = false;
// The stop of the capture this thread runs: the display lookup may have to
// make the session first, and a stop ends that as it ends the capture.
thread_local std::stop_token t_capture_stop;
// Set while this thread runs a capture: its display lookup falls back on the
// portal's picture and drops the list's error text.
thread_local bool t_capturing = false;

// ---- Displays ----

// The stream size the portal gave, making a session silently first when none
// was made yet and consent was given earlier (as a capture would). Not from
// within an input batch: that holds the session lock, and its session gave
// the size already.
StreamSize portal_geometry() {
  if (const StreamSize known = portal_stream_size(); known.width > 0 && known.height > 0) return known;
  if (t_running_input) return {};
  std::unique_lock lock(portal_session_mutex());
  if (!session_cache()) {
    const auto marker = portal_service()->consent_marker_path();
    std::error_code ec;
    if (marker.empty() || !std::filesystem::exists(marker, ec)) return {};
    (void)ensure_portal_session(lock, t_capture_stop);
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
    const bool shown = !t_capturing && !t_running_input;
    if (auto lacking = shown ? session_interfaces_lacking() : std::vector<std::string>{}; !lacking.empty()) {
      text += ", but " + portal_lacks_text(lacking) + ": use " + std::string(kWithoutPortalSession);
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

// ---- Capture ----

// The part of a whole-desktop screenshot that shows the display.
RgbaImage crop_shot_to_display(RgbaImage shot, const ResolvedDisplay& d) {
  const DisplayInfo info = monitor_geometry(d.id);
  const uint32_t w = saturate_to_u32(std::trunc(d.scale * info.width));
  const uint32_t h = saturate_to_u32(std::trunc(d.scale * info.height));
  if (w == 0 || h == 0 || (shot.width == w && shot.height == h)) return shot;
  const uint32_t x0 = saturate_to_u32(std::trunc(d.scale * d.x));
  const uint32_t y0 = saturate_to_u32(std::trunc(d.scale * d.y));
  if (uint64_t{x0} + w > shot.width || uint64_t{y0} + h > shot.height) return shot;
  const uint32_t x = std::min(x0, shot.width);
  const uint32_t y = std::min(y0, shot.height);
  return crop_rgba(shot, x, y, std::min(shot.width - x, w), std::min(shot.height - y, h));
}

// What to do about a capture that neither the portal nor the X server could
// make. Request access is advised only where the portal can make a session.
std::string capture_remedy(const Error& shot_error, std::stop_token stop) {
  constexpr std::string_view kGrant =
      "grant screen capture in Ostrel Settings > Desktop Automation ('Request access')";
  if (missing_interface(shot_error) != kScreenshotInterface) {
    return std::string(kGrant) + ", or use an X11/Xorg session";
  }
  std::vector<std::string> lacking{std::string(kScreenshotInterface)};
  const auto session_lacking = session_interfaces_lacking(std::move(stop));
  if (session_lacking.empty()) {
    return portal_lacks_text(lacking) + ": " + std::string(kGrant) +
           " so that captures use its screen cast, or use an X11/Xorg session";
  }
  lacking.insert(lacking.end(), session_lacking.begin(), session_lacking.end());
  return portal_lacks_text(lacking) + ": captures need " + std::string(kWithoutPortalSession);
}

// The screen-cast stream, else a portal screenshot, else the X server. A
// stop while the portal is asked ends the capture with the stop error.
Result<CaptureFrame> portal_capture(const ResolvedDisplay& d, std::stop_token stop) {
  auto portal = portal_service();
  if (auto frame = capture_cast_frame(portal, stop)) {
    CaptureFrame out = capture_frame_of(d, RgbaImage{frame->width, frame->height, std::move(frame->rgba)});
    out.stream_meta = CaptureMeta{frame->sequence, frame->time_ms};
    return out;
  }

  auto shot = portal->portal_screenshot(false, stop);
  if (!shot && shot.error().is_or_caused_by(ErrorKind::stopped)) return shot.error();
  if (shot) {
    set_screen_recording_flag(true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(shot->data());
    auto decoded = decode_png_rgba(std::span<const uint8_t>(bytes, shot->size()));
    if (!decoded) return Error::wrap(ErrorKind::capture_failed, "decode portal shot", decoded.error());
    return capture_frame_of(d, crop_shot_to_display(std::move(*decoded), d));
  }
  set_screen_recording_flag(false);
  const std::string portal_text = shot.error().text();

  auto message = x11_capture_on_worker(d.id);
  if (!message) {
    return Error::capture_timeout("Wayland capture did not answer within 15s. Portal: " + portal_text + " — " +
                                  capture_remedy(shot.error(), stop))
        .because(shot.error());
  }
  if (!*message) {
    return Error::capture_failed("Wayland capture failed. Portal: " + portal_text + " | Fallback: " +
                                 message->error().text() + " — " + capture_remedy(shot.error(), stop))
        .because(message->error());
  }
  set_screen_recording_flag(true);
  return capture_frame_of(d, std::move(message->value()));
}

class PortalBackend : public DesktopBackend {
 public:
  BackendKind kind() const override { return BackendKind::portal; }

  Result<std::vector<DisplayInfo>> displays() override {
    auto listed = x11_displays();
    if (listed) return listed;
    return portal_displays(listed.error());
  }
  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop) override {
    const CaptureInFlight in_flight;
    struct CaptureStop {
      explicit CaptureStop(std::stop_token stop) {
        t_capture_stop = std::move(stop);
        t_capturing = true;
      }
      ~CaptureStop() {
        t_capture_stop = {};
        t_capturing = false;
      }
    } capture_stop(stop);
    auto display = portal_resolve(hint);
    if (!display) return display.error();
    return portal_capture(*display, std::move(stop));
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
      auto shot = portal_service()->portal_screenshot(false, std::move(stop));
      // A stop is no answer from the desktop: what was known stays.
      if (!shot && shot.error().is_or_caused_by(ErrorKind::stopped)) return {false, false};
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
        auto shot = portal->portal_screenshot(false, stop);
        if (!shot && !shot.error().is_or_caused_by(ErrorKind::stopped)) shot = portal->portal_screenshot(true, stop);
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
  Status focus_browser() override { return x11_->focus_browser(); }
  Result<RectI32> place_browser_window(const WindowPlacement& placement) override {
    return x11_->place_browser_window(placement);
  }
  std::optional<RectI32> active_browser_rect() override { return x11_->active_browser_rect(); }

 private:
  const std::shared_ptr<DesktopBackend> x11_ = make_x11_backend();
};

}  // namespace

std::shared_ptr<DesktopBackend> make_portal_backend() { return std::make_shared<PortalBackend>(); }

}  // namespace ostrel
