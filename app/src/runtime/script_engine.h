#pragma once
// The script engine (SpiderMonkey): its start-up once per process, and the
// engine phase of a run, which evaluates the prelude, the add-on and the
// macro in a fresh context on the run's own thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

struct SharedState;

// The scripts evaluated before the macro, and the bound on script that never
// calls the program.
struct EngineConfig {
  std::string prelude;
  std::string addon;
  // A script that runs this long without calling a native is ended.
  std::chrono::milliseconds script_time_limit{30000};
  // When set, __osr_bridge hands every operation to it instead of the
  // dispatcher (tests only; the program never sets it).
  BridgeRoute bridge_route;
};

// The shipped prelude and add-on with the 30 s limit.
EngineConfig default_engine_config();

// How the engine phase ended.
struct EngineResult {
  enum class End {
    Completed,    // the macro's top-level code returned
    Threw,        // text: the thrown value as the engine renders it
    SetupFailed,  // text: the message of the failed step
    Fault,        // text: the internal fault's message; empty when it has none
  };
  End end = End::Completed;
  std::string text;
  std::optional<std::string> exit_message;  // what osr.exit left, if anything
  // Where in the macro's source it threw ("line 3, column 9"); empty when
  // the engine does not say, or the throw did not come from the macro.
  std::string where = {};
};

// Thread stack of a run, and the part of it scripts may use; the rest is
// left to the natives and the host work they do.
inline constexpr size_t kMacroThreadStackBytes = size_t{256} << 20;
inline constexpr size_t kScriptStackQuotaBytes = kMacroThreadStackBytes - (size_t{16} << 20);

// Starts the engine for the process and waits until it is ready (or has
// failed): once, later calls only wait. Runs call it themselves.
void start_script_engine();

// Starts the engine on its own thread without waiting for it: at start-up it
// takes the engine's cost off the first run without holding up the window.
// A run started meanwhile waits for the engine.
void begin_script_engine_start();

// Ends the engine at exit. While a run still holds a context it only refuses
// new contexts: the process is about to end anyway.
void shut_down_script_engine();

// Starts the engine, without waiting for it, for the life of the object and
// shuts it down after.
class ScriptEngineScope {
 public:
  ScriptEngineScope() { begin_script_engine_start(); }
  ~ScriptEngineScope() { shut_down_script_engine(); }
  ScriptEngineScope(const ScriptEngineScope&) = delete;
  ScriptEngineScope& operator=(const ScriptEngineScope&) = delete;
};

// "SpiderMonkey 102.15.1".
std::string script_engine_version();

// The engine phase of a run, on the calling ("macro") thread: a fresh
// context, the natives, __osr_call_data {args, context}, the prelude, the
// add-on and the macro source, each as a classic script. A stop request or
// the script time limit ends even script that never calls a native.
EngineResult run_engine_phase(const std::shared_ptr<SharedState>& state, const std::string& source,
                              const Json& args, const Json& context, const EngineConfig& config);

}  // namespace ostrel
