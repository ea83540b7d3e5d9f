#pragma once
// A result handed from a worker thread to a caller that waits for it a
// bounded time, and the call that starts such a worker: for work that may
// hang on something outside the program (an X server that stopped answering,
// a portal that never answers, a stream that never starts). A worker still
// running when its caller stops waiting is left to finish on its own; what it
// hands over then is dropped, and the shared state goes with whichever side
// lets go last.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "common/named_thread.h"
#include "common/result.h"

namespace ostrel {

// One result from a worker to one waiter: the first result offered counts.
template <class T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Keeps `value` unless one came first or the waiter has gone; false when dropped.
  bool offer(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || gone_) return false;
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // The worker is done: a waiter without a result stops waiting.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits once: the first result, or nothing when `deadline` passed, `stop`
  // was requested or the worker closed without one first. The waiter is gone
  // afterwards: results offered later are dropped.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop, deadline, [&] { return value_.has_value() || closed_; });
    gone_ = true;
    return std::exchange(value_, std::nullopt);
  }

  // As wait_until, without a deadline.
  std::optional<T> wait(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return value_.has_value() || closed_; });
    gone_ = true;
    return std::exchange(value_, std::nullopt);
  }

  // The waiter goes without waiting (or waiting any more): later results are dropped.
  void leave() {
    std::lock_guard lock(mutex_);
    gone_ = true;
    value_.reset();
  }

  // Whether the waiter has gone: a worker may end its work early then.
  bool waiter_gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::optional<T> value_;
  bool closed_ = false;
  bool gone_ = false;
};

// How a call with a deadline ended.
enum class DeadlineEnd {
  answered,     // the body returned in time
  timed_out,    // the deadline passed first
  stopped,      // the stop was requested first
  not_started,  // no thread could be started; the body never ran
};

template <class T>
struct DeadlineOutcome {
  DeadlineEnd end = DeadlineEnd::not_started;
  std::optional<T> value;  // only when answered
  std::optional<Error> start_error;  // only when not started: the system's reason
};

// Runs `body` on a new thread named `name` (see start_named_thread for
// `options`) and waits for what it returns until `deadline`, or until `stop`
// is requested. A body that has not returned by then goes on alone and its
// result is dropped (destroyed on its thread): it must own, or share,
// everything it touches.
template <class Body, class T = std::invoke_result_t<Body&>>
DeadlineOutcome<T> call_with_deadline(const std::string& name, Body body,
                                      std::chrono::steady_clock::time_point deadline, std::stop_token stop = {},
                                      ThreadOptions options = {}) {
  auto handover = std::make_shared<Handover<T>>();
  Status started = start_named_thread(
      name,
      [handover, body = std::move(body)]() mutable {
        handover->offer(body());
        handover->close();
      },
      options);
  if (!started) return {DeadlineEnd::not_started, std::nullopt, started.error()};
  auto value = handover->wait_until(deadline, stop);
  if (value) return {DeadlineEnd::answered, std::move(value), std::nullopt};
  return {stop.stop_requested() ? DeadlineEnd::stopped : DeadlineEnd::timed_out, std::nullopt, std::nullopt};
}

}  // namespace ostrel
