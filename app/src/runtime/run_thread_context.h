#pragma once
// The per-thread slot through which the natives, which the script engine
// calls without any argument of ours, reach the run of the "macro" thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// What a bridge operation gets of its run.
struct BridgeContext {
  std::shared_ptr<SharedState> state;
  bool display_border_shown = false;  // the display border was asked for in this run
};

// Answers bridge operations in place of the dispatcher; tests use it to see
// exactly what the prelude sends.
using BridgeRoute = std::function<Result<Json>(BridgeContext& context, std::string_view op, const Json& params)>;

// When the macro thread is in script and when it has been since a stop;
// read by the engine's watchdog thread, written by both.
struct ScriptActivity {
  // Steady-clock nanoseconds at which the current stretch of script began;
  // 0 while the thread is inside a native or outside the engine.
  std::atomic<int64_t> script_since_ns{0};
  // When the watchdog first saw the stop request; 0 before.
  std::atomic<int64_t> stop_seen_ns{0};
  // When the script first had control after the stop; 0 before.
  std::atomic<int64_t> stop_grace_from_ns{0};
  // The watchdog has ended the script (a stop past its grace, or the time
  // limit): every native the script still calls ends it too.
  std::atomic<bool> ended{false};

  void enter_script();
  void enter_native() { script_since_ns.store(0); }
  // A native was called: the stretch of script without one starts afresh.
  void native_called() { enter_script(); }
  // The script has control since `now` and a stop was seen: its grace starts
  // unless it already has.
  void start_stop_grace(int64_t now);
};

// Steady-clock nanoseconds, never 0.
int64_t steady_now_ns();

struct RunThreadContext {
  std::optional<BridgeContext> bridge;        // filled for the engine phase
  std::optional<std::string> exit_message;    // left by __osr_exit
  std::optional<MonotonicTime> run_start;     // origin of __osr_now
  std::optional<std::string> fault;           // an internal fault raised inside a native
  ScriptActivity* activity = nullptr;         // the running engine's, while one runs
  const BridgeRoute* bridge_route = nullptr;  // the run's config's, when it has one
};

// This thread's slot.
RunThreadContext& run_thread_context();

// Marks the thread as inside a native for the life of the object, so the time
// spent there does not count as script time.
class NativeCallScope {
 public:
  NativeCallScope();
  ~NativeCallScope();
  NativeCallScope(const NativeCallScope&) = delete;
  NativeCallScope& operator=(const NativeCallScope&) = delete;

 private:
  ScriptActivity* activity_;
};

}  // namespace ostrel
