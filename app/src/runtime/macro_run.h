#pragma once
// Desktop macro runs: one at a time, each on its own "macro" thread, from
// admission to the end-of-run log line, the stored outcome and the reply to
// an extension macro call.

#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "runtime/script_engine.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// What a run needs; moved whole to the "macro" thread, which owns it until
// the run ends.
struct RunRequest {
  std::string name;  // the run name in its log lines and !MACRONAME
  std::string source;
  Json args = Json::object();     // published as osr.args
  Json context = Json::object();  // published as osr.context
  std::optional<MacroCallInfo> call;
  std::shared_ptr<SharedState> state;
};

// Starts the run. False, changing nothing, while a run is active or the
// visual compatibility chart blocks runs, or when the thread cannot start.
bool start_macro_run(const std::shared_ptr<SharedState>& state, std::string name, std::string source, Json args,
                     Json context, std::optional<MacroCallInfo> call);

// start_macro_run with empty args and context and no macro call.
bool start_macro_run_default(const std::shared_ptr<SharedState>& state, std::string name, std::string source);

// The same, answering the admitted run's serial number (shared/run_results.h),
// by which a requester finds its own run's outcome later; none when refused.
std::optional<uint64_t> start_counted_macro_run(const std::shared_ptr<SharedState>& state, std::string name,
                                                std::string source, Json args, Json context,
                                                std::optional<MacroCallInfo> call);

// The same admission with another engine set-up (another prelude, a shorter
// script time limit).
bool start_macro_run(RunRequest request, EngineConfig config);
std::optional<uint64_t> start_counted_macro_run(RunRequest request, EngineConfig config);

// How a run ended, as its outcome: the classification of the engine phase's
// end. Logs "exit: {}" (kind "echo") for a non-empty exit message that ends
// a thrown run.
RunOutcome classify_run_end(SharedState& state, const EngineResult& result);

// For a program that ends at once while a run is still in the engine (its
// thread waits on an X server that stopped answering): writes the run's end
// line for it, as the stop it is, unless the run has written it already.
void log_run_cut_short(SharedState& state);

}  // namespace ostrel
