#include "app/runtime/desktop_ops_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "overlay/overlay.h"

namespace ostrel::test {
namespace {

// Handled as a hide, so no hide-all of a run end can make it stale.
constexpr const char* kDrainMethod = "hide_test_drain";

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<QueuedOverlay> handled;
  uint64_t drains = 0;
  size_t taken = 0;
};

Recorder& recorder() {
  static Recorder* r = [] {
    auto* made = new Recorder;  // outlives the detached thread
    auto [tx, rx] = make_overlay_channel();
    EXPECT_TRUE(install_overlay_sender(std::move(tx)));
    std::thread([made, rx = std::move(rx)]() mutable {
      process_overlay().run_thread(std::move(rx), [made](const std::string& method, const Json& params) -> HostReply {
        std::lock_guard guard(made->mutex);
        if (method == kDrainMethod) {
          ++made->drains;
        } else {
          made->handled.push_back({method, params});
        }
        made->changed.notify_all();
        return Json(true);
      });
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
  overlay_send(kDrainMethod, Json::object());
  std::unique_lock lock(r.mutex);
  EXPECT_TRUE(r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.drains >= want; }));
  std::vector<QueuedOverlay> fresh(r.handled.begin() + static_cast<std::ptrdiff_t>(r.taken), r.handled.end());
  r.taken = r.handled.size();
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
