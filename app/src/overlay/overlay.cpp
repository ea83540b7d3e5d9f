#include "overlay/overlay.h"

#include "shared/shared_state.h"

namespace ostrel {
namespace {

std::mutex g_slots_mutex;
std::optional<OverlaySender> g_sender;
std::shared_ptr<SharedState> g_log_state;

}  // namespace

void OverlaySender::send(OverlayRequest request) const {
  {
    std::lock_guard guard(queue_->mutex);
    queue_->items.push_back(std::move(request));
  }
  queue_->ready.notify_one();
}

OverlayRequest OverlayReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->items.empty(); });
  OverlayRequest request = std::move(queue_->items.front());
  queue_->items.pop_front();
  return request;
}

std::pair<OverlaySender, OverlayReceiver> make_overlay_channel() {
  auto queue = std::make_shared<overlay_detail::Queue>();
  return {OverlaySender(queue), OverlayReceiver(queue)};
}

bool install_overlay_sender(OverlaySender sender) {
  std::lock_guard guard(g_slots_mutex);
  if (g_sender) return false;
  g_sender = std::move(sender);
  return true;
}

std::optional<OverlaySender> installed_overlay_sender() {
  std::lock_guard guard(g_slots_mutex);
  return g_sender;
}

void set_overlay_log(std::shared_ptr<SharedState> state) {
  std::lock_guard guard(g_slots_mutex);
  if (!g_log_state) g_log_state = std::move(state);
}

std::shared_ptr<SharedState> overlay_log() {
  std::lock_guard guard(g_slots_mutex);
  return g_log_state;
}

void overlay_thread_loop(OverlayReceiver receiver) {
  // Not built yet: requests are taken off the channel and dropped.
  for (;;) (void)receiver.receive();
}

void overlay_send(std::string, Json) {
  // Not built yet: nothing is queued.
}

}  // namespace ostrel
