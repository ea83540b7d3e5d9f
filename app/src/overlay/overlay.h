#pragma once
// Overlay feedback for the desktop host: requests go on one process-wide
// channel and the "overlay" thread hands them to the host one at a time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/json.h"

namespace ostrel {

struct SharedState;

struct OverlayRequest {
  std::string method;  // the host's overlay method
  Json params;
  uint64_t generation = 0;
};

namespace overlay_detail {
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OverlayRequest> items;
};
}  // namespace overlay_detail

// The sending end of an unbounded channel; copies share the channel.
class OverlaySender {
 public:
  void send(OverlayRequest request) const;

 private:
  friend std::pair<OverlaySender, class OverlayReceiver> make_overlay_channel();
  explicit OverlaySender(std::shared_ptr<overlay_detail::Queue> q) : queue_(std::move(q)) {}
  std::shared_ptr<overlay_detail::Queue> queue_;
};

// The receiving end: one owner, the "overlay" thread.
class OverlayReceiver {
 public:
  // Waits for the next request.
  OverlayRequest receive();

 private:
  friend std::pair<OverlaySender, OverlayReceiver> make_overlay_channel();
  explicit OverlayReceiver(std::shared_ptr<overlay_detail::Queue> q) : queue_(std::move(q)) {}
  std::shared_ptr<overlay_detail::Queue> queue_;
};

std::pair<OverlaySender, OverlayReceiver> make_overlay_channel();

// The process-wide sending end, set once at start-up (native-messaging host
// mode never sets it). False, and the sender is dropped, when one is set.
bool install_overlay_sender(OverlaySender sender);
std::optional<OverlaySender> installed_overlay_sender();

// The shared state the overlay thread logs into, set once after it is built;
// null before that.
void set_overlay_log(std::shared_ptr<SharedState> state);
std::shared_ptr<SharedState> overlay_log();

// Body of the "overlay" thread: hands each request to the host. Never returns.
[[noreturn]] void overlay_thread_loop(OverlayReceiver receiver);

// Queues one request for the host; nothing while no sender is installed.
void overlay_send(std::string method, Json params);

}  // namespace ostrel
