#pragma once
// The per-thread slot through which the natives, which the script engine
// calls without any argument of ours, reach the run of the "macro" thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// What a bridge operation gets of its run.
struct BridgeContext {
  std::shared_ptr<SharedState> state;
  bool display_border_shown = false;  // the display border was asked for in this run
};

// How long the script has run since it last called a native, and since a
// stop; read by the engine's watchdog thread, written by the macro thread.
struct ScriptActivity {
  // Steady-clock nanoseconds at which the current stretch of script began;
  // 0 while the thread is inside a native or outside the engine.
  std::atomic<int64_t> script_since_ns{0};
  // When the watchdog first saw the stop request; 0 before.
  std::atomic<int64_t> stop_seen_ns{0};
  // Script time spent since the stop, up to the latest native call.
  std::atomic<int64_t> script_after_stop_ns{0};

  void enter_script();
  void enter_native();
  // A native was called: the stretch of script without one starts afresh.
  void native_called() {
    enter_native();
    enter_script();
  }
};

// Steady-clock nanoseconds, never 0.
int64_t steady_now_ns();

struct EngineContextSlot {
  std::optional<BridgeContext> bridge;      // filled for the engine phase
  std::optional<std::string> exit_message;  // left by __osr_exit
  std::optional<MonotonicTime> run_start;   // origin of __osr_now
  std::optional<std::string> fault;         // an internal fault raised inside a native
  ScriptActivity* activity = nullptr;       // the running engine's, while one runs
};

// This thread's slot.
EngineContextSlot& engine_slot();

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
