#pragma once
// A clock whose time moves only when the test says so, a host that records
// what the overlay thread sends and can hold or fail it, and rigs that put an
// overlay queue together with them. What was sent is recorded as the host
// method's name and the parameters that method reads on the wire.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/host_reply.h"
#include "common/overloaded.h"
#include "common/rect_params.h"
#include "config/settings.h"
#include "overlay/overlay.h"
#include "overlay/overlay_state.h"
#include "shared/shared_state.h"

namespace ostrel::test {

using namespace std::chrono_literals;

// Generous bound for waits on other threads, so a fault fails the test
// instead of hanging it.
inline constexpr auto kEventWait = 10s;

class FakeClock final : public WaitClock {
 public:
  time_point now() override {
    std::lock_guard guard(mutex_);
    return start_ + elapsed_;
  }

  // Returns once the test has moved the clock past the end of the sleep, or
  // once the clock is released.
  void sleep_for(duration pause) override {
    std::unique_lock lock(mutex_);
    const auto until = elapsed_ + pause;
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return elapsed_ >= until || released_; });
    --sleepers_;
    changed_.notify_all();
  }

  // Moves the clock to `ms` after its start; it never goes back.
  void set_ms(int64_t ms) {
    std::lock_guard guard(mutex_);
    elapsed_ = std::max<duration>(elapsed_, std::chrono::milliseconds(ms));
    changed_.notify_all();
  }

  int64_t ms() {
    std::lock_guard guard(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count();
  }

  // Waits until exactly `count` threads sleep on the clock.
  bool wait_sleepers(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [&] { return sleepers_ == count; });
  }

  // Ends every sleep, now and later.
  void release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kEventWait, [&] { return sleepers_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const MonotonicTime start_ = MonotonicTime{} + std::chrono::hours(1);
  duration elapsed_{0};
  int sleepers_ = 0;
  bool released_ = false;
};

// A call's parameters as its host method reads them on the wire.
inline Json overlay_params(const OverlayCall& call) {
  const auto rect = [](const RectF64& r) {
    return Json{{"x", finite_or_null(r.x)},
                {"y", finite_or_null(r.y)},
                {"width", finite_or_null(r.width)},
                {"height", finite_or_null(r.height)}};
  };
  Json params = std::visit(
      Overloaded{
          [&](const OverlaySearchArea& r) {
            Json out = rect(r.area);
            out["space"] = "points";
            out["durationMs"] = r.duration_ms;
            return out;
          },
          [&](const OverlayMatchMarks& r) {
            Json marks = Json::array();
            for (const OverlayMark& mark : r.marks) {
              Json one = rect(mark.rect);
              one["thickness"] = mark.thickness;
              one["alpha"] = mark.alpha;
              marks.push_back(std::move(one));
            }
            return Json{{"marks", std::move(marks)}, {"color", r.color}, {"durationMs", r.duration_ms},
                        {"space", "points"}};
          },
          [](const OverlayInputCue& r) {
            Json out{{"x", finite_or_null(r.x)}, {"y", finite_or_null(r.y)}, {"color", r.color}};
            if (r.kind) out["kind"] = *r.kind;
            return out;
          },
          [&](const OverlayDisplayBorder& r) {
            Json out = Json{{"label", r.label}};
            if (r.border) out.update(rect_json(*r.border));
            return out;
          },
          [](const OverlayCornerMarker& r) { return Json{{"corner", r.corner}}; },
          [](const OverlayBanner& r) { return Json{{"text", r.text}}; },
          [](const OverlayHide&) { return Json::object(); },
      },
      call);
  if (std::visit([](const auto& r) { return r.capture_visible; }, call)) params["captureVisible"] = true;
  return params;
}

// A request the rig sends to learn that the thread has finished everything
// queued before it; the host answers it without recording it.
inline constexpr const char* kDrainText = "(test drain)";
inline OverlayCall drain_call() { return OverlayBanner{.text = kDrainText}; }
inline bool is_drain(const OverlayCall& call) {
  const auto* banner = std::get_if<OverlayBanner>(&call);
  return banner != nullptr && banner->text == kDrainText;
}

class RecordingHost {
 public:
  struct Call {
    std::string method;
    Json params;
    int64_t at_ms = 0;  // the fake clock when the host was called
  };

  explicit RecordingHost(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  Status operator()(const OverlayCall& call) {
    std::unique_lock lock(mutex_);
    if (is_drain(call)) {
      ++drained_;
      changed_.notify_all();
      return {};
    }
    calls_.push_back({std::string(overlay_method_name(call)), overlay_params(call), clock_->ms()});
    changed_.notify_all();
    if (holding_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_; });
    }
    if (failure_) return error_from_text(*failure_);
    if (forward_) {
      lock.unlock();
      return call_overlay_host(call);
    }
    return {};
  }

  // Holds every call until release_hold().
  void hold() {
    std::lock_guard guard(mutex_);
    holding_ = true;
  }
  void release_hold() {
    std::lock_guard guard(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until a call is being held.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [&] { return held_ > 0; });
  }

  void fail_with(std::string text) {
    std::lock_guard guard(mutex_);
    failure_ = std::move(text);
  }
  // Answers with the real host (after recording).
  void forward_to_real_host() {
    std::lock_guard guard(mutex_);
    forward_ = true;
  }

  bool wait_drained(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [&] { return drained_ >= count; });
  }
  bool wait_calls(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventWait, [&] { return calls_.size() >= count; });
  }

  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  std::vector<std::string> methods() {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.method);
    return names;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  bool holding_ = false;
  int held_ = 0;
  int drained_ = 0;
  bool forward_ = false;
  std::optional<std::string> failure_;
};

// An overlay queue whose own thread hands the requests to a recording host
// and logs into a shared state.
struct ThreadRig {
  ThreadRig() {
    auto [tx, rx] = make_overlay_channel();
    EXPECT_TRUE(overlay->install_sender(std::move(tx)));
    overlay->set_log(state);
    thread = std::jthread([this, rx = std::move(rx)](std::stop_token stop) mutable {
      overlay->run_thread(std::move(rx), std::ref(host), stop);
    });
  }
  ~ThreadRig() {
    host.release_hold();
    clock->release();
    thread.request_stop();
  }

  // Waits until the thread has handled everything queued so far, log lines included.
  void drain() {
    overlay->send(drain_call());
    EXPECT_TRUE(host.wait_drained(++drains));
  }

  // The requests the host received since the last call, once the thread has
  // handled everything queued so far.
  std::vector<RecordingHost::Call> take() {
    drain();
    auto calls = host.calls();
    std::vector<RecordingHost::Call> fresh(calls.begin() + static_cast<std::ptrdiff_t>(taken), calls.end());
    taken = calls.size();
    return fresh;
  }

  // The log lines the overlay thread wrote.
  std::vector<LogEntry> overlay_lines() {
    std::vector<LogEntry> lines;
    for (const LogEntry& entry : state->log_entries.copy()) {
      if (entry.text.starts_with("overlay: ")) lines.push_back(entry);
    }
    return lines;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RecordingHost host{clock};
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>(default_settings());
  std::shared_ptr<OverlayState> overlay = OverlayState::create(clock);
  int drains = 0;
  size_t taken = 0;
  std::jthread thread;
};

}  // namespace ostrel::test
