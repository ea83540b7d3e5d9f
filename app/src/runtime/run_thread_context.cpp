/*
 * Gives each thread its own run slot and records when the macro thread enters and leaves script.
 */
#include "runtime/run_thread_context.h"

#include <chrono>

namespace ostrel {

int64_t steady_now_ns() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // 0 marks not in script, so a reading of exactly 0 becomes 1.
  return ns == 0 ? 1 : ns;
}

void ScriptActivity::enter_script() {
  const int64_t now = steady_now_ns();
  script_since_ns.store(now);
  if (stop_seen_ns.load() != 0) start_stop_grace(now);
}

void ScriptActivity::start_stop_grace(int64_t now) {
  int64_t unset = 0;
  // Sets the start only while it is 0, so the first caller's time stands.
  stop_grace_from_ns.compare_exchange_strong(unset, now);
}

RunThreadContext& run_thread_context() {
  thread_local RunThreadContext slot;
  return slot;
}

NativeCallScope::NativeCallScope() : activity_(run_thread_context().activity) {
  if (activity_) activity_->enter_native();
}

NativeCallScope::~NativeCallScope() {
  if (activity_) activity_->enter_script();
}

}  // namespace ostrel
