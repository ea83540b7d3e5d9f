#include "backend/capture_backend.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>

#include "backend/desktop_backend.h"
#include "common/named_thread.h"
#include "common/numbers.h"
#include "common/wall_clock.h"
#include "png/png_codec.h"
#include "platform/wayland/cast_capture.h"
#include "platform/wayland/portal.h"
#include "platform/x11/screen_capture.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Capture worker ----

std::atomic<int64_t> g_worker_limit_ms{std::chrono::milliseconds(kCaptureWorkerLimit).count()};

// One message from a worker, or none when it sent none.
template <class T>
struct WorkerChannel {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> message;
  bool ended = false;
  bool closed = false;  // the caller stopped waiting; a late message is dropped
};

// Runs `body` on its own detached thread and waits for its result until the
// worker limit after the spawn. A body stuck on a hung X server is left
// behind; it drops its result when it finds the channel closed.
template <class T, class Body>
std::optional<T> run_capture_worker(Body body) {
  auto channel = std::make_shared<WorkerChannel<T>>();
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_worker_limit_ms.load());
  Status started = start_named_thread("", [channel, body = std::move(body)]() mutable {
    T result = body();
    {
      std::lock_guard lock(channel->mutex);
      if (!channel->closed) channel->message.emplace(std::move(result));
      channel->ended = true;
    }
    channel->cv.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(channel->mutex);
  channel->cv.wait_until(lock, deadline, [&] { return channel->ended; });
  channel->closed = true;
  return std::move(channel->message);
}

constexpr std::string_view kX11TimeoutText =
    "capture_timeout: the compositor did not answer within 15s — on GNOME Wayland the screenshot portal is likely "
    "waiting for an on-screen permission dialog (Wayland portal capture is pending work; use an X11 session for now)";

CaptureFrame frame_of(const ResolvedDisplay& d, RgbaImage image) {
  CaptureFrame frame;
  frame.scale = d.scale;
  frame.display_id = d.id;
  frame.origin_x = d.x;
  frame.origin_y = d.y;
  frame.image = std::move(image);
  return frame;
}

}  // namespace

// The display choice asks the same X server as the capture, so both run on
// the worker: a hung server costs the caller the worker limit, whether it
// hangs while the monitors are listed or while the pixels are read.
Result<CaptureFrame> x11_display_frame(const std::optional<DisplayHint>& hint) {
  auto message = run_capture_worker<Result<CaptureFrame>>([hint]() -> Result<CaptureFrame> {
    auto display = resolve_display(hint);
    if (!display) return Error{display.error()};
    auto image = x11_capture_monitor(display->id);
    if (!image) return Error{"capture_failed: " + image.error()};
    return frame_of(*display, std::move(*image));
  });
  if (!message) return Error{std::string(kX11TimeoutText)};
  return std::move(*message);
}

namespace {

// ---- Wayland path ----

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

Result<CaptureFrame> wayland_path(const ResolvedDisplay& d) {
  auto portal = portal_service();
  if (auto frame = capture_cast_frame(portal)) {
    CaptureFrame out = frame_of(d, RgbaImage{frame->width, frame->height, std::move(frame->rgba)});
    out.stream_meta = CaptureMeta{frame->sequence, frame->time_ms};
    return out;
  }

  std::string portal_text;
  auto shot = portal->portal_screenshot(false);
  if (shot) {
    set_screen_recording_flag(true);
    const auto* bytes = reinterpret_cast<const uint8_t*>(shot->data());
    auto decoded = decode_png_rgba(std::span<const uint8_t>(bytes, shot->size()));
    if (!decoded) return Error{"capture_failed: decode portal shot: " + decoded.error()};
    return frame_of(d, crop_shot_to_display(std::move(*decoded), d));
  }
  set_screen_recording_flag(false);
  portal_text = shot.error();

  auto message = run_capture_worker<Result<RgbaImage>>([id = d.id] { return x11_capture_monitor(id); });
  if (!message) {
    return Error{"capture_timeout: Wayland capture did not answer within 15s. Portal: " + portal_text +
                 " — grant screen capture in Ostrel Settings > Desktop Automation ('Request access'), or use an "
                 "X11/Xorg session"};
  }
  if (!*message) {
    return Error{"capture_failed: Wayland capture failed. Portal: " + portal_text + " | Fallback: " +
                 message->error() +
                 " — grant screen capture in Ostrel Settings > Desktop Automation ('Request access'), or use an "
                 "X11/Xorg session"};
  }
  set_screen_recording_flag(true);
  return frame_of(d, std::move(message->value()));
}

// ---- Last-capture record ----

struct LastCaptureRecord {
  std::mutex mutex;
  uint64_t capture_id = 0;
  uint64_t frame_token = 0;
  std::optional<double> capture_time;
};

LastCaptureRecord& last_record() {
  static auto* record = new LastCaptureRecord();
  return *record;
}

}  // namespace

Result<CaptureFrame> capture_display_frame(const std::optional<DisplayHint>& hint) {
  return desktop_backend()->capture_display(hint);
}

Result<CaptureFrame> portal_display_frame(const std::optional<DisplayHint>& hint) {
  const CaptureInFlight in_flight;
  auto display = resolve_display(hint);
  if (!display) return Error{display.error()};
  return wayland_path(*display);
}

void set_capture_worker_limit(std::chrono::milliseconds limit) { g_worker_limit_ms.store(limit.count()); }

void record_last_capture(const std::optional<CaptureMeta>& meta) {
  auto& r = last_record();
  std::lock_guard lock(r.mutex);
  if (meta) {
    if (meta->frame_token != r.frame_token) {
      ++r.capture_id;
      r.frame_token = meta->frame_token;
    }
    r.capture_time = meta->time_ms;
  } else {
    ++r.capture_id;
    r.frame_token = 0;
    r.capture_time.reset();
  }
}

LastCaptureInfo last_capture_info() {
  LastCaptureInfo info;
  {
    auto& r = last_record();
    std::lock_guard lock(r.mutex);
    info.capture_id = r.capture_id;
    info.capture_time_ms = r.capture_time;
  }
  if (info.capture_time_ms) {
    double age = wall_clock_ms_f64() - *info.capture_time_ms;
    info.capture_age_ms = age > 0 ? age : 0.0;
  }
  return info;
}

uint64_t last_capture_frame_token() {
  auto& r = last_record();
  std::lock_guard lock(r.mutex);
  return r.frame_token;
}

}  // namespace ostrel
