#include "support/fake_portal.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/wall_clock.h"
#include "png/png_codec.h"

namespace ostrel::test {

FakePortal::~FakePortal() { stop_streams(); }

void FakePortal::frame_colour(uint64_t sequence, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(sequence * 37);
  rgb[1] = static_cast<uint8_t>(sequence >> 8);
  rgb[2] = static_cast<uint8_t>(255 - sequence % 251);
}

void FakePortal::stop_streams() {
  stop_ = true;
  while (running_streams.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::vector<std::string> FakePortal::notify_log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

std::filesystem::path FakePortal::consent_marker_path() { return settings_.consent_marker; }

Result<PortalSession> FakePortal::create_portal_session(bool, std::stop_token, const std::optional<PortalDeadline>&) {
  ++sessions_created;
  if (!settings_.session_ok) return error_from_text("portal_input: CreateSession declined (code 2)");
  PortalSession session;
  session.handle = "/org/freedesktop/portal/desktop/session/1_1/fake" + std::to_string(sessions_created.load());
  session.stream_width = settings_.frame_width;
  session.stream_height = settings_.frame_height;
  session.stream_node_id = 42;
  return session;
}

Result<int> FakePortal::open_pipewire_remote(const PortalSession&, const std::optional<PortalDeadline>&) {
  if (!settings_.pipewire_ok) return error_from_text("portal_input: OpenPipeWireRemote: no remote");
  return ::dup(STDIN_FILENO);
}

void FakePortal::run_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot,
                                 int pipewire_fd, uint32_t) {
  if (pipewire_fd >= 0) ::close(pipewire_fd);
  ++streams_started;
  if (settings_.stream == Stream::FailsStart) {
    report->report(error_from_text("portal_capture: cannot connect the stream"));
    return;
  }
  ++running_streams;
  const size_t bytes = size_t{settings_.frame_width} * settings_.frame_height * 4;
  uint64_t last_check = wall_clock_ms();
  while (!stop_) {
    if (settings_.stream == Stream::Frames) {
      // The pixels follow the sequence number the slot will give the frame
      // (one stream runs at a time, so nothing numbers a frame in between).
      uint64_t next = cast_frame_counter().load() + 1;
      uint8_t rgb[3];
      frame_colour(next, rgb);
      std::vector<uint8_t> rgba(bytes);
      for (size_t i = 0; i < bytes; i += 4) {
        rgba[i] = rgb[0];
        rgba[i + 1] = rgb[1];
        rgba[i + 2] = rgb[2];
        rgba[i + 3] = 255;
      }
      slot->store_next(std::move(rgba), settings_.frame_width, settings_.frame_height,
                       static_cast<double>(wall_clock_ms()));
      report->report({});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.frame_period_ms));
    // The real stream looks at the demand once a second.
    uint64_t now = wall_clock_ms();
    if (settings_.stream == Stream::Frames && now - last_check >= 1000) {
      last_check = now;
      if (now > capture_demand_ms().load() + 1000) break;
    }
  }
  retire_cast_stream(slot);
  --running_streams;
}

Result<std::string> FakePortal::portal_screenshot(bool, std::stop_token, const std::optional<PortalDeadline>&) {
  ++screenshots;
  if (settings_.screenshot_png.empty()) return error_from_text(settings_.screenshot_error);
  return settings_.screenshot_png;
}

Result<std::vector<std::string>> FakePortal::portal_interfaces(std::stop_token, const std::optional<PortalDeadline>&) {
  return settings_.interfaces;
}

Status FakePortal::notify(std::string entry) {
  {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(entry));
  }
  if (!settings_.notify_error.empty()) return error_from_text(settings_.notify_error);
  return {};
}

Status FakePortal::notify_pointer_motion_absolute(const PortalSession&, double x, double y) {
  return notify("NotifyPointerMotionAbsolute " + std::to_string(x) + " " + std::to_string(y));
}

Status FakePortal::notify_int_pair_call(const PortalSession&, std::string_view method, int32_t first, int32_t second) {
  return notify(std::string(method) + " " + std::to_string(first) + " " + std::to_string(second));
}

Status FakePortal::notify_keyboard_keysym(const PortalSession&, int32_t keysym, uint32_t state) {
  return notify("NotifyKeyboardKeysym " + std::to_string(keysym) + " " + std::to_string(state));
}

Status FakePortal::notify_pointer_axis_discrete(const PortalSession&, uint32_t axis, int32_t steps) {
  return notify("NotifyPointerAxisDiscrete " + std::to_string(axis) + " " + std::to_string(steps));
}

void reset_portal_values() {
  {
    std::lock_guard lock(portal_session_mutex());
    session_cache().reset();
  }
  set_session_failure_time(std::nullopt);
  forget_silent_cast();
  set_input_consent_flag(PermissionFlag::unknown);
  forget_screen_recording_flag();
  set_active_stream_slot(nullptr);
  set_last_cast_frame(std::nullopt);
  set_portal_stream_size({});
  set_portal_picture_scale(std::nullopt);
  set_portal_capture_bound(std::chrono::seconds(10));
  capture_demand_ms().store(0);
}

std::string solid_png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgba(size_t{width} * height * 4);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  auto png = encode_png(rgba, width, height, PixelLayout::Rgba, dpi_to_pixels_per_metre(96));
  if (!png) return {};
  return std::string(png->begin(), png->end());
}

}  // namespace ostrel::test
