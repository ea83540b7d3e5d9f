#include "platform/wayland/cast_capture.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "common/file_io.h"
#include "common/stop_error.h"
#include "common/wall_clock.h"

namespace ostrel {
namespace {

constexpr auto kStreamStartWait = std::chrono::seconds(10);
constexpr auto kFrameWait = std::chrono::seconds(10);
// A new stream that is slow to deliver: the last frame of the stream before
// it serves after this much more.
constexpr auto kLastFrameWait = std::chrono::milliseconds(1500);

// Opens the PipeWire remote and starts a stream thread on it. The new slot once
// the thread reported its first frame, stayed silent for 10 s (or until the
// deadline) or ended without a word, or a stop came first; the error when the
// remote, the thread or the stream failed.
Result<std::shared_ptr<CastFrameSlot>> start_stream(const std::shared_ptr<PortalService>& portal,
                                                    const PortalSession& session, std::stop_token stop,
                                                    const std::optional<PortalDeadline>& deadline) {
  auto fd = portal->open_pipewire_remote(session, deadline);
  if (!fd) return fd.error();
  auto slot = std::make_shared<CastFrameSlot>();
  auto report = std::make_shared<StreamStartReport>();
  // Real time: the stream thread reports through a condition variable, as
  // PipeWire's own pace brings its first frame.
  const auto first_report_by = std::chrono::steady_clock::now() + bounded_wait(kStreamStartWait, deadline).length;
  if (auto started = start_cast_thread(portal, report, slot, UniqueFd(*fd), session.stream_node_id); !started) {
    return Error::wrap(ErrorKind::portal_capture, "stream thread", started.error());
  }
  auto first = report->wait_until(first_report_by, stop);
  if (first && !first->ok()) return first->error();
  return slot;
}

}  // namespace

std::optional<Result<CastFrame>> capture_cast_frame(const std::shared_ptr<PortalService>& portal,
                                                    std::stop_token stop,
                                                    const std::optional<PortalDeadline>& deadline) {
  bool has_session = false;
  {
    std::lock_guard lock(portal_session_mutex());
    has_session = session_cache().has_value();
  }
  // Without earlier consent no session is attempted.
  if (!has_session && !consent_marker_exists()) return std::nullopt;
  if (auto silent = silent_cast_block()) return Result<CastFrame>(std::move(*silent));
  capture_demand_ms().store(wall_clock_ms());

  std::shared_ptr<CastFrameSlot> slot;
  bool started = false;
  {
    std::unique_lock lock(portal_session_mutex());
    auto session = ensure_portal_session(lock, stop, deadline, SessionUse::capture);
    if (!session) return Result<CastFrame>(session.error());
    // Held while a stream starts, so that no second stream starts beside it.
    auto registration = lock_active_stream_slot();
    auto& registered = registered_stream_slot(registration);
    slot = registered;
    if (!slot) {
      auto new_slot = start_stream(portal, *session, stop, deadline);
      if (!new_slot) {
        session_cache().reset();
        return Result<CastFrame>(new_slot.error());
      }
      slot = std::move(*new_slot);
      registered = slot;
      started = true;
    }
  }

  std::optional<CastFrame> fallback;
  WaitClock& clock = portal_clock();
  if (started) fallback = last_cast_frame();
  const BoundedWait wait = bounded_wait(fallback ? kLastFrameWait : kFrameWait, deadline);
  const auto frame_by = clock.now() + wait.length;
  std::optional<CastFrame> frame;
  bool ended = false;
  for (;;) {
    auto look = slot->look();
    // A failed stream's frame no longer shows the screen, and a stream that
    // has ended delivers nothing more: the wait is over either way.
    if (look.state != CastFrameSlot::State::failed) frame = std::move(look.frame);
    ended = look.state != CastFrameSlot::State::running;
    if (frame || ended || clock.now() >= frame_by) break;
    if (stop.stop_requested()) break;
    clock.sleep_for(std::chrono::milliseconds(25));
  }
  if (!frame) {
    // Stopped: the new stream may yet deliver, for the next capture.
    if (stop.stop_requested()) return Result<CastFrame>(stop_error());
    if (!fallback) {
      // Forgotten, so that a later capture starts a stream anew; a silent one
      // only after a minute, so that captures meanwhile do not wait on it.
      unregister_stream_slot(slot);
      if (ended) return Result<CastFrame>(Error::portal_capture("the screen cast ended without a frame"));
      Error silent = Error::portal_capture("no frame from the screen cast within " + wait.words);
      note_silent_cast(silent);
      return Result<CastFrame>(std::move(silent));
    }
    frame = std::move(fallback);
  }
  const uint64_t needed = uint64_t{frame->width} * frame->height * 4;
  if (frame->rgba.size() < needed) return Result<CastFrame>(Error::portal_capture("frame decode failed"));
  set_screen_recording_flag(true);
  frame->rgba.resize(needed);
  return Result<CastFrame>(std::move(*frame));
}

}  // namespace ostrel
