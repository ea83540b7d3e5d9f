// A body run on a worker with a deadline: each way the wait ends is brought
// about by an event (a body held on a latch, a deadline already passed, a stop
// requested), never by racing the real clock.
#include "common/deadline_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include <pthread.h>

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline no test reaches.
Clock::time_point far_off() { return Clock::now() + std::chrono::hours(1); }
// A deadline that has already passed.
Clock::time_point passed() { return Clock::now() - std::chrono::seconds(1); }

std::string this_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(DeadlineCall, AnswersWithWhatTheBodyReturnsInTime) {
  auto outcome = call_with_deadline("deadline-test", [] { return this_thread_name(); }, far_off());
  EXPECT_EQ(outcome.end, DeadlineEnd::answered);
  ASSERT_TRUE(outcome.value);
  EXPECT_EQ(*outcome.value, "deadline-test");  // the body ran on the named thread
}

// The body is held until the caller has given up, then finishes on its own:
// its result is dropped on its thread, and the state it shares goes with it.
TEST(DeadlineCall, LeavesABodyThatMissesTheDeadlineToFinishAlone) {
  struct Tracked {
    std::shared_ptr<std::atomic<int>> destroyed;
    explicit Tracked(std::shared_ptr<std::atomic<int>> d) : destroyed(std::move(d)) {}
    Tracked(Tracked&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    ~Tracked() {
      if (destroyed) ++*destroyed;
    }
  };
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::promise<void>>();
  auto finished_future = finished->get_future();
  struct SignalOnExit {
    std::shared_ptr<std::promise<void>> done;
    explicit SignalOnExit(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
    SignalOnExit(const SignalOnExit&) = delete;
    ~SignalOnExit() { done->set_value(); }
  };

  auto outcome = call_with_deadline(
      "deadline-late",
      [release, destroyed, guard = std::make_shared<SignalOnExit>(finished)]() {
        release->wait();
        return Tracked(destroyed);
      },
      passed());
  EXPECT_EQ(outcome.end, DeadlineEnd::timed_out);
  EXPECT_FALSE(outcome.value);

  release->count_down();
  // The worker's captures (the guard among them) go once its body has
  // returned and its result was dropped.
  finished_future.wait();
  EXPECT_EQ(destroyed->load(), 1);
}

TEST(DeadlineCall, AStopEndsTheWaitBeforeTheDeadline) {
  auto release = std::make_shared<std::latch>(1);
  auto entered = std::make_shared<std::latch>(1);
  std::stop_source stop;
  std::thread stopper([&] {
    entered->wait();
    stop.request_stop();
  });
  auto outcome = call_with_deadline(
      "deadline-stop",
      [release, entered] {
        entered->count_down();
        release->wait();
        return 1;
      },
      far_off(), stop.get_token());
  stopper.join();
  release->count_down();
  EXPECT_EQ(outcome.end, DeadlineEnd::stopped);
  EXPECT_FALSE(outcome.value);

  // A stop requested before the call ends it at once too.
  std::stop_source early;
  early.request_stop();
  auto held = std::make_shared<std::latch>(1);
  auto at_once = call_with_deadline("deadline-stop", [held] {
    held->wait();
    return 2;
  }, far_off(), early.get_token());
  held->count_down();
  EXPECT_EQ(at_once.end, DeadlineEnd::stopped);
}

TEST(Handover, TheFirstOfferCountsAndNoneAfterTheWaiterWent) {
  Handover<int> handover;
  EXPECT_TRUE(handover.offer(1));
  EXPECT_FALSE(handover.offer(2));
  EXPECT_EQ(handover.wait_until(passed()), 1);
  EXPECT_TRUE(handover.waiter_gone());
  EXPECT_FALSE(handover.offer(3));

  // A worker that closes without a result ends the wait with nothing.
  Handover<int> silent;
  silent.close();
  EXPECT_EQ(silent.wait(), std::nullopt);

  // A waiter that leaves without waiting drops what comes later.
  Handover<int> left;
  left.leave();
  EXPECT_TRUE(left.waiter_gone());
  EXPECT_FALSE(left.offer(4));
}

}  // namespace
}  // namespace ostrel
