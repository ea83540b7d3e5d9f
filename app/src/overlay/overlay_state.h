#pragma once
// The overlay queue: what the process keeps for overlay requests (the sender
// slot, the log slot, the counters and the thinning memory), the operations
// that queue requests, and the loop that hands them to the host.
//
// The process has one of these (overlay.h); tests build their own with a
// clock and a host of their choosing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/wait_clock.h"
#include "image/rect.h"
#include "overlay/overlay_channel.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// One match mark in screen points.
using MarkRect = RectF64;

// How the overlay thread reaches the desktop: the host's overlay functions
// in the program (call_overlay_host).
using OverlayHost = std::function<Status(const OverlayCall& call)>;

inline constexpr uint64_t kOverlayBacklogLimit = 5;  // draw requests queue only while PENDING is at most this
inline constexpr std::chrono::milliseconds kSearchAreaRepeat{1800};
inline constexpr std::chrono::milliseconds kMarksInterval{150};
inline constexpr size_t kMaxMarks = 6;
inline constexpr uint64_t kSearchAreaDurationMs = 2500;
inline constexpr std::chrono::seconds kHostErrorLogInterval{5};

class OverlayState : public std::enable_shared_from_this<OverlayState> {
 public:
  // The clock times the thinning and the banner hides; the banner threads
  // share it, so it lives as long as they do.
  static std::shared_ptr<OverlayState> create(std::shared_ptr<WaitClock> clock);

  // The sending end, set once; false (and `sender` dropped) when one is set.
  // While none is set every request is discarded.
  bool install_sender(OverlaySender sender);
  std::optional<OverlaySender> sender();

  // Where the overlay thread logs, set once; nothing is logged while unset.
  void set_log(std::shared_ptr<SharedState> state);
  std::shared_ptr<SharedState> log();

  // Queues one call as it is, asking for it to stay visible in captures when
  // OSR_OVERLAY_CAPTURE_VISIBLE is exactly "1".
  void send(OverlayCall call);

  // `area` is {x, y, width, height} in screen points. The same area again
  // within 1800 ms is skipped; dropped while the backlog is full.
  void show_search_area(Json area);
  // The first six marks; a call less than 150 ms after the last accepted one
  // is skipped. `color` is "#" and six upper-case hex digits.
  void show_match_marks(std::vector<MarkRect> marks, std::string color, uint64_t duration_ms);
  // kind: "click", "down", "up", "move" or "type".
  void show_input_cue(std::string kind, std::string color, double x, double y);
  void show_display_border();
  void show_corner_marker(std::string corner);
  // Hidden after `hold_ms` unless a newer banner or a hide-all came first.
  void show_banner(std::string text, uint64_t hold_ms);
  // Forgets the remembered search area, cancels banner hides, makes every
  // request still queued stale, and queues the two hides.
  void hide_all();

  // Hands each request to `host` until the channel closes or `stop` is
  // requested: stale draw requests are dropped, host errors are logged at
  // most once per 5 s.
  void run_thread(OverlayReceiver receiver, const OverlayHost& host, std::stop_token stop = {});

  uint64_t pending() const { return pending_.load(); }
  uint64_t generation() const { return generation_.load(); }

 private:
  explicit OverlayState(std::shared_ptr<WaitClock> clock) : clock_(std::move(clock)) {}
  bool backlog_has_room() const { return pending_.load() <= kOverlayBacklogLimit; }
  void schedule_banner_hide(uint64_t banner, uint64_t hold_ms);

  std::shared_ptr<WaitClock> clock_;

  std::mutex slots_mutex_;
  std::optional<OverlaySender> sender_;
  std::shared_ptr<SharedState> log_;

  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> banner_seq_{0};

  struct RememberedArea {
    Json area;
    MonotonicTime accepted_at;
  };
  std::mutex search_area_mutex_;
  std::optional<RememberedArea> last_search_area_;

  std::mutex marks_mutex_;
  std::optional<MonotonicTime> last_marks_;
};

}  // namespace ostrel
