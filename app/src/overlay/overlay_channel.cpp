/*
 * Implements a queue of overlay requests with many senders and one receiver over a shared Channel.
 * The Channel holds a mutex, a deque of items, a condition variable, a sender count and a
 * receiver-alive flag. Each live OverlaySender counts once: copies add one, and release subtracts
 * one and wakes the receiver when the count reaches zero. The receiver's release marks it gone and
 * clears the queue, after which send returns false.
 */
#include "overlay/overlay_channel.h"

#include <type_traits>

namespace ostrel {

std::string_view overlay_method_name(const OverlayCall& call) {
  return std::visit(
      [](const auto& request) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(request)>, OverlayHide>) {
          // A hide's method name depends on which part it hides; every other request has a fixed
          // kMethod.
          return OverlayHide::method_name(request.part);
        } else {
          return std::decay_t<decltype(request)>::kMethod;
        }
      },
      call);
}

OverlaySender::OverlaySender(std::shared_ptr<overlay_detail::Channel> channel) : channel_(std::move(channel)) {
  std::lock_guard guard(channel_->mutex);
  ++channel_->senders;
}

OverlaySender::OverlaySender(const OverlaySender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard guard(channel_->mutex);
  ++channel_->senders;
}

// A move takes the count over unchanged; the moved-from sender holds no channel, so its release
// does nothing.
OverlaySender::OverlaySender(OverlaySender&& other) noexcept : channel_(std::move(other.channel_)) {}

// The by-value parameter serves both copy and move assignment. A copy was already counted when the
// parameter was built, and release drops the old channel's count.
OverlaySender& OverlaySender::operator=(OverlaySender other) noexcept {
  release();
  channel_ = std::move(other.channel_);
  return *this;
}

OverlaySender::~OverlaySender() { release(); }

void OverlaySender::release() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard guard(channel_->mutex);
    last = --channel_->senders == 0;
  }
  // The receiver's wait predicate holds once senders is zero, so it can return nullopt.
  if (last) channel_->ready.notify_all();
  channel_.reset();
}

bool OverlaySender::send(OverlayRequest request) const {
  if (!channel_) return false;
  {
    std::lock_guard guard(channel_->mutex);
    if (!channel_->receiver_alive) return false;
    channel_->items.push_back(std::move(request));
  }
  channel_->ready.notify_one();
  return true;
}

OverlayReceiver& OverlayReceiver::operator=(OverlayReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

OverlayReceiver::~OverlayReceiver() { release(); }

void OverlayReceiver::release() {
  if (!channel_) return;
  std::lock_guard guard(channel_->mutex);
  channel_->receiver_alive = false;
  // Queued requests are dropped, since no one will receive them.
  channel_->items.clear();
}

std::optional<OverlayRequest> OverlayReceiver::receive(std::stop_token stop) {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  // The wait also ends when stop is requested. Items still queued are delivered after the senders
  // are gone; nullopt comes only once the queue is empty.
  channel_->ready.wait(lock, stop, [&] { return !channel_->items.empty() || channel_->senders == 0; });
  if (channel_->items.empty()) return std::nullopt;
  OverlayRequest request = std::move(channel_->items.front());
  channel_->items.pop_front();
  return request;
}

std::pair<OverlaySender, OverlayReceiver> make_overlay_channel() {
  auto channel = std::make_shared<overlay_detail::Channel>();
  return {OverlaySender(channel), OverlayReceiver(channel)};
}

}  // namespace ostrel
