// The back end of an X11 session: captures, displays and input go to the X
// server directly, and every permission is held.

#include "backend/x11_backend.h"

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "common/deadline_call.h"
#include "common/stop_error.h"
#include "platform/x11/browser_windows.h"
#include "platform/x11/connection.h"
#include "platform/x11/randr.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/window_queries.h"
#include "platform/x11/xtest_input.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_worker_limit_ms{std::chrono::milliseconds(kCaptureWorkerLimit).count()};

// Runs `body` on a worker of its own and waits for its result until the
// worker limit, or until `stop` is requested. A body stuck on a hung X server
// is left behind, and left running at exit (nothing but the server can end
// its wait); its result is dropped when it comes.
template <class T, class Body>
DeadlineOutcome<T> run_capture_worker(Body body, std::stop_token stop = {}) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_worker_limit_ms.load());
  return call_with_deadline("x11-capture", std::move(body), deadline, std::move(stop),
                            ThreadOptions{.exit = ThreadExit::left_running});
}

constexpr std::string_view kX11TimeoutText =
    "the compositor did not answer within 15s — on GNOME Wayland the screenshot portal is likely "
    "waiting for an on-screen permission dialog (Wayland portal capture is pending work; use an X11 session for now)";

int32_t f32_to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t f32_to_u32(float v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v > 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

// The geometry of one output from a monitor list and a scale reading.
DisplayInfo geometry_from(const Result<std::vector<MonitorRecord>>& monitors, const Result<float>& scale,
                          uint32_t id) {
  const float s = scale ? *scale : 1.0f;
  DisplayInfo info;
  info.id = id;
  info.scale = static_cast<double>(s);
  if (!monitors) return info;
  const MonitorRecord* m = find_monitor_of_output(*monitors, id);
  if (m == nullptr) return info;
  info.x = f32_to_i32(static_cast<float>(m->x) / s);
  info.y = f32_to_i32(static_cast<float>(m->y) / s);
  info.width = f32_to_u32(static_cast<float>(m->width) / s);
  info.height = f32_to_u32(static_cast<float>(m->height) / s);
  info.primary = m->primary;
  return info;
}

// Whether the server answers a one-pixel read of the root window.
Status answers_pixel_probe(const X11Connection& conn) {
  xcb_connection_t* c = conn.get();
  xcb_generic_error_t* raw = nullptr;
  XcbPtr<xcb_get_image_reply_t> reply(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn.root(), 0, 0, 1, 1, 0xffffffffu), &raw));
  XcbPtr<xcb_generic_error_t> error(raw);
  if (error != nullptr) return Error::general(xcb_error_text(*error));
  if (reply == nullptr) return Error::general(xcb_connection_error_text(xcb_connection_has_error(c)));
  return {};
}

// A connection that answered the one-pixel probe, or none.
std::optional<X11Connection> probe_connection() {
  // The host's own connection, so a server that is resetting at this moment
  // (its last client just left) gets the same second chance as a capture.
  auto conn = X11Connection::open();
  if (!conn || !answers_pixel_probe(*conn)) return std::nullopt;
  return std::move(*conn);
}

// A capture run on a worker (see run_capture_worker): a stop ends it with the
// stop error, the worker limit with the time-out.
template <class T, class Body>
Result<T> capture_on_worker(Body body, std::stop_token stop) {
  if (stop.stop_requested()) return stop_error();
  auto outcome = run_capture_worker<Result<T>>(std::move(body), stop);
  if (outcome.end == DeadlineEnd::stopped) return stop_error();
  if (!outcome.value) return Error::capture_timeout(std::string(kX11TimeoutText));
  return std::move(*outcome.value);
}

class X11Backend : public DesktopBackend {
 public:
  BackendKind kind() const override { return BackendKind::x11; }

  Result<std::vector<DisplayInfo>> displays() override { return x11_displays(); }

  // The display choice asks the same X server as the capture, so both run on
  // the worker: a hung server costs the caller the worker limit, whether it
  // hangs while the monitors are listed or while the pixels are read.
  // Nothing here waits on the user: the worker's bound ends a hung server,
  // and so does the caller's stop, at once.
  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint, std::stop_token stop) override {
    return capture_on_worker<CaptureFrame>(
        [hint]() -> Result<CaptureFrame> {
          auto display = resolve_display(hint);
          if (!display) return display.error();
          auto image = x11_capture_monitor(display->id);
          if (!image) return Error::wrap(ErrorKind::capture_failed, image.error());
          return capture_frame_of(*display, std::move(*image));
        },
        std::move(stop));
  }
  // The same display, the same frame's place; only the part is read.
  std::optional<Result<DisplayPart>> capture_display_part(const DisplayHint& area, std::stop_token stop) override {
    return capture_on_worker<DisplayPart>(
        [area]() -> Result<DisplayPart> {
          auto display = resolve_display(area);
          if (!display) return display.error();
          const int32_t ox = frame_origin_x(*display);
          const int32_t oy = frame_origin_y(*display);
          auto part = x11_capture_monitor_part(
              display->id, [&](uint32_t width, uint32_t height) { return frame_part(ox, oy, width, height, area); });
          if (!part) return Error::wrap(ErrorKind::capture_failed, part.error());
          return DisplayPart(std::move(part->image), static_cast<int32_t>(ox + int64_t{part->x}),
                             static_cast<int32_t>(oy + int64_t{part->y}));
        },
        std::move(stop));
  }
  bool fresh_frame_ready(uint64_t) override { return true; }

  Status run_input(const InputActions& actions, std::stop_token stop) override {
    return run_x11_input_actions(actions, std::move(stop));
  }

  PermissionStatus permission_status(std::stop_token) override { return {true, true}; }
  bool request_permission(PermissionKind, std::stop_token) override { return true; }

  // On a worker, as a capture: a server that stopped answering costs the
  // caller the worker limit (the failsafe's poll, a native host whose input
  // has ended and which must answer before it ends), not its thread for good.
  Result<PointerPosition> pointer_position() override {
    auto outcome = run_capture_worker<Result<std::pair<int32_t, int32_t>>>(x11_pointer_position);
    if (!outcome.value) {
      return Error(ErrorKind::input_failed,
                   std::string(kNoPointerDisplay) + ": the X server did not answer within 15s");
    }
    if (!*outcome.value) return outcome.value->error();
    return PointerPosition{(*outcome.value)->first, (*outcome.value)->second};
  }
  Status focus_browser(const std::optional<BrowserOwner>& owner, std::stop_token stop) override {
    return focus_browser_window(owner, steady_wait_clock(), std::move(stop));
  }
  Result<RectI32> place_browser_window(const WindowPlacement& placement) override {
    return ostrel::place_browser_window(placement.x, placement.y, placement.width, placement.height);
  }
  std::optional<RectI32> active_browser_rect() override { return active_browser_outer_rect(); }
};

}  // namespace

Result<std::vector<uint32_t>> list_monitor_ids() {
  Result<std::vector<MonitorRecord>> monitors = std::vector<MonitorRecord>{};
  if (auto opened = with_kept_connection([&monitors](const X11Connection& conn) { monitors = x11_list_monitors(conn); });
      !opened) {
    return opened.error();
  }
  if (!monitors) return monitors.error();
  std::vector<uint32_t> ids;
  for (const auto& m : *monitors) ids.insert(ids.end(), m.outputs.begin(), m.outputs.end());
  return ids;
}

DisplayInfo monitor_geometry(uint32_t id) {
  DisplayInfo info;
  info.id = id;
  (void)with_kept_connection([&info, id](const X11Connection& conn) {
    info = geometry_from(x11_list_monitors(conn), x11_scale_factor(conn), id);
  });
  return info;
}

Result<std::vector<DisplayInfo>> x11_displays(MonitorExtent extent) {
  // One connection for the list, its geometry and its names. The monitors as
  // the server lists them come first: its error (no server, no RandR) is the
  // list's.
  Result<std::vector<DisplayInfo>> list = std::vector<DisplayInfo>{};
  const Status opened = with_kept_connection([&list, extent](const X11Connection& conn) {
    const Result<std::vector<MonitorRecord>> monitors = x11_list_monitors(conn, extent);
    if (!monitors) {
      list = monitors.error();
      return;
    }
    std::vector<DisplayInfo> found;
    if (monitors->empty()) {
      list = std::move(found);
      return;
    }
    const Result<float> scale = x11_scale_factor(conn);
    for (const auto& m : *monitors) {
      for (uint32_t id : m.outputs) {
        DisplayInfo info = geometry_from(monitors, scale, id);
        info.name = x11_output_name(conn.get(), id);
        found.push_back(std::move(info));
      }
    }
    list = std::move(found);
  });
  if (!opened) return opened.error();
  return list;
}

bool x_server_answers_probe(std::chrono::milliseconds limit) {
  std::optional<X11Connection> answered;
  if (auto local = X11Connection::open_local_within(limit, answers_pixel_probe)) {
    // A server on this machine: bounded on this thread, nothing started.
    if (*local) answered = std::move(**local);
  } else {
    // Past the limit the probe is left behind and drops its connection when
    // it ends. Left running at exit: a hung server may never answer it.
    auto probe = call_with_deadline("x11-probe", probe_connection, Clock::now() + limit, {},
                                    ThreadOptions{.exit = ThreadExit::left_running});
    if (probe.value && *probe.value) answered = std::move(**probe.value);
  }
  if (!answered) return false;
  // Closing the only connection of a bare server would make it reset just as
  // the first capture connects; the captures keep this one instead.
  keep_connection_for_capture(std::move(*answered));
  return true;
}

bool x_server_silent(std::chrono::milliseconds limit, std::chrono::milliseconds busy_limit) {
  return x11_server_silent(limit, busy_limit);
}
void give_back_lent_keycodes(std::chrono::milliseconds limit) { give_back_lent_keycodes_within(limit); }

void set_capture_worker_limit(std::chrono::milliseconds limit) { g_worker_limit_ms.store(limit.count()); }

std::shared_ptr<DesktopBackend> make_x11_backend() { return std::make_shared<X11Backend>(); }

}  // namespace ostrel
