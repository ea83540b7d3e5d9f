/*
 * Keeps one engine slot per thread and measures how long the script runs after a stop was seen.
 * NativeCallScope pauses that measurement while a native runs and restarts it on return.
 */
#include "runtime/engine_slot.h"

#include <algorithm>
#include <chrono>

namespace ostrel {

int64_t steady_now_ns() {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // 0 means "not in script" or "no stop seen", so a real reading of 0 is moved to 1.
  return ns == 0 ? 1 : ns;
}

void ScriptActivity::enter_script() { script_since_ns.store(steady_now_ns()); }

void ScriptActivity::enter_native() {
  const int64_t since = script_since_ns.exchange(0);
  const int64_t stop_seen = stop_seen_ns.load();
  if (since == 0 || stop_seen == 0) return;
  // Counts only time after the stop. With script starting at 100, the stop seen at 150 and now at
  // 200, 50 is added.
  const int64_t spent = steady_now_ns() - std::max(since, stop_seen);
  if (spent > 0) script_after_stop_ns.fetch_add(spent);
}

EngineContextSlot& engine_slot() {
  thread_local EngineContextSlot slot;
  return slot;
}

NativeCallScope::NativeCallScope() : activity_(engine_slot().activity) {
  if (activity_) activity_->enter_native();
}

NativeCallScope::~NativeCallScope() {
  if (activity_) activity_->enter_script();
}

}  // namespace ostrel
