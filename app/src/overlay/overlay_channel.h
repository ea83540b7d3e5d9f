#pragma once
// The overlay channel: an unbounded multi-producer queue of overlay requests
// with one receiving end.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dispatch/overlay_methods.h"

namespace ostrel {

// A call of one of the host's overlay functions.
using OverlayCall = std::variant<OverlaySearchArea, OverlayMatchMarks, OverlayInputCue, OverlayDisplayBorder,
                                 OverlayCornerMarker, OverlayBanner, OverlayHide>;

// The name of the host method the call stands for, for log lines.
std::string_view overlay_method_name(const OverlayCall& call);

struct OverlayRequest {
  OverlayCall call;
  uint64_t generation = 0;  // stamped when queued; see OverlayState
};

namespace overlay_detail {
struct Channel {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<OverlayRequest> items;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace overlay_detail

// A sending end; copies share the channel. The channel closes for the
// receiver once every sending end is gone and the queue is empty.
class OverlaySender {
 public:
  OverlaySender(const OverlaySender& other);
  OverlaySender(OverlaySender&& other) noexcept;
  OverlaySender& operator=(OverlaySender other) noexcept;
  ~OverlaySender();

  // False, and the request is dropped, when the receiving end is gone.
  bool send(OverlayRequest request) const;

 private:
  friend std::pair<OverlaySender, class OverlayReceiver> make_overlay_channel();
  explicit OverlaySender(std::shared_ptr<overlay_detail::Channel> channel);
  void release();
  std::shared_ptr<overlay_detail::Channel> channel_;
};

// The receiving end: one owner, the "overlay" thread. Senders are refused
// once it is gone.
class OverlayReceiver {
 public:
  OverlayReceiver(OverlayReceiver&& other) noexcept = default;
  OverlayReceiver& operator=(OverlayReceiver&& other) noexcept;
  OverlayReceiver(const OverlayReceiver&) = delete;
  OverlayReceiver& operator=(const OverlayReceiver&) = delete;
  ~OverlayReceiver();

  // Waits for the next request; nothing once the channel is closed or `stop`
  // is requested.
  std::optional<OverlayRequest> receive(std::stop_token stop = {});

 private:
  friend std::pair<OverlaySender, OverlayReceiver> make_overlay_channel();
  explicit OverlayReceiver(std::shared_ptr<overlay_detail::Channel> channel) : channel_(std::move(channel)) {}
  void release();
  std::shared_ptr<overlay_detail::Channel> channel_;
};

std::pair<OverlaySender, OverlayReceiver> make_overlay_channel();

}  // namespace ostrel
