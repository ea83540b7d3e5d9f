#include "platform/wayland/cast_capture.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/file_io.h"
#include "common/wall_clock.h"

namespace ostrel {
namespace {

// Opens the PipeWire remote and starts a stream thread on it. The new slot once
// the thread reported its first frame, stayed silent for 10 s or ended without
// a word, or a stop came first; none when the remote, the thread or the
// stream failed.
std::shared_ptr<CastFrameSlot> start_stream(const std::shared_ptr<PortalService>& portal,
                                            const PortalSession& session, std::stop_token stop) {
  auto fd = portal->open_pipewire_remote(session);
  if (!fd) return nullptr;
  auto slot = std::make_shared<CastFrameSlot>();
  auto report = std::make_shared<StreamStartReport>();
  // Real time: the stream thread reports through a condition variable, as
  // PipeWire's own pace brings its first frame.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (!start_cast_thread(portal, report, slot, UniqueFd(*fd), session.stream_node_id)) return nullptr;
  auto first = report->wait_until(deadline, stop);
  if (first && !first->ok()) return nullptr;
  return slot;
}

}  // namespace

std::optional<CastFrame> capture_cast_frame(const std::shared_ptr<PortalService>& portal, std::stop_token stop) {
  bool has_session = false;
  {
    std::lock_guard lock(portal_session_mutex());
    has_session = session_cache().has_value();
  }
  if (!has_session) {
    // Without earlier consent no session is attempted.
    auto marker = portal->consent_marker_path();
    std::error_code ec;
    if (marker.empty() || !std::filesystem::exists(marker, ec)) return std::nullopt;
  }
  capture_demand_ms().store(wall_clock_ms());

  std::shared_ptr<CastFrameSlot> slot;
  bool started = false;
  {
    std::unique_lock lock(portal_session_mutex());
    auto session = ensure_portal_session(lock, stop);
    if (!session) return std::nullopt;
    // Held while a stream starts, so that no second stream starts beside it.
    auto registration = lock_active_stream_slot();
    auto& registered = registered_stream_slot(registration);
    slot = registered;
    if (!slot) {
      slot = start_stream(portal, *session, stop);
      if (!slot) {
        session_cache().reset();
        return std::nullopt;
      }
      registered = slot;
      started = true;
    }
  }

  std::optional<CastFrame> fallback;
  WaitClock& clock = portal_clock();
  auto deadline = clock.now() + std::chrono::seconds(10);
  if (started) {
    fallback = last_cast_frame();
    if (fallback) deadline = clock.now() + std::chrono::milliseconds(1500);
  }
  std::optional<CastFrame> frame;
  for (;;) {
    auto look = slot->look();
    // A failed stream's frame no longer shows the screen, and a stream that
    // has ended delivers nothing more: the wait is over either way.
    if (look.state != CastFrameSlot::State::failed) frame = std::move(look.frame);
    if (frame || look.state != CastFrameSlot::State::running || clock.now() >= deadline) break;
    if (stop.stop_requested()) break;
    clock.sleep_for(std::chrono::milliseconds(25));
  }
  if (!frame) {
    // Stopped: the new stream may yet deliver, for the next capture.
    if (stop.stop_requested()) return std::nullopt;
    if (!fallback) {
      // No frame within 10 s: forget the stream so the next capture starts anew.
      unregister_stream_slot(slot);
      return std::nullopt;
    }
    frame = std::move(fallback);
  }
  const uint64_t needed = uint64_t{frame->width} * frame->height * 4;
  if (frame->rgba.size() < needed) return std::nullopt;  // frame decode failed
  set_screen_recording_flag(true);
  frame->rgba.resize(needed);
  return frame;
}

}  // namespace ostrel
