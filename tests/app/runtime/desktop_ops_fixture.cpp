#include "app/runtime/desktop_ops_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/overlay/overlay_fakes.h"
#include "overlay/overlay.h"

namespace ostrel::test {
namespace {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedOverlay> queued;
  uint64_t drains = 0;
  size_t taken = 0;
};

// Requests are recorded in the order they were queued, before the overlay
// thread sees them, then relayed to it (which answers every one). A drain
// marks the point up to which a test takes what was queued; it is relayed
// too, so that it leaves the queue's pending count. A run's end hides
// everything and makes draws still queued stale, so what the thread hands on
// depends on how far it got; what was queued does not.
Recorder& recorder() {
  static Recorder* r = [] {
    auto* made = new Recorder;  // outlives the detached threads
    auto [tx, rx] = make_overlay_channel();
    EXPECT_TRUE(install_overlay_sender(std::move(tx)));
    auto [relay_tx, relay_rx] = make_overlay_channel();
    std::thread([made, rx = std::move(rx), relay_tx = std::move(relay_tx)]() mutable {
      while (std::optional<OverlayRequest> request = rx.receive()) {
        const bool drain = is_drain(request->call);
        {
          std::lock_guard guard(made->mutex);
          if (drain) {
            ++made->drains;
          } else {
            made->queued.push_back({std::string(overlay_method_name(request->call)), overlay_params(request->call)});
          }
        }
        made->changed.notify_all();
        relay_tx.send(std::move(*request));
      }
    }).detach();
    std::thread([rx = std::move(relay_rx)]() mutable {
      process_overlay().run_thread(std::move(rx), [](const OverlayCall&) -> Status { return {}; });
    }).detach();
    return made;
  }();
  return *r;
}

}  // namespace

std::vector<QueuedOverlay> take_overlay_requests() {
  Recorder& r = recorder();
  uint64_t want = 0;
  {
    std::lock_guard guard(r.mutex);
    want = r.drains + 1;
  }
  overlay_send(drain_call());
  std::unique_lock lock(r.mutex);
  EXPECT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.drains >= want; }));
  std::vector<QueuedOverlay> fresh(r.queued.begin() + static_cast<std::ptrdiff_t>(r.taken), r.queued.end());
  r.taken = r.queued.size();
  return fresh;
}

std::vector<QueuedOverlay> only(const std::vector<QueuedOverlay>& requests, const std::string& method) {
  std::vector<QueuedOverlay> out;
  for (const auto& q : requests) {
    if (q.method == method) out.push_back(q);
  }
  return out;
}

}  // namespace ostrel::test
