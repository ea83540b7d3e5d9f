#include "runtime/macro_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/named_thread.h"
#include "runtime/failsafe.h"
#include "overlay/overlay.h"
#include "shared/run_results.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {


// The engine phase under the fault guard: an exception anywhere in it ends
// the phase as an internal fault instead of ending the process.
EngineResult run_guarded_engine_phase(const RunRequest& request, const EngineConfig& config) {
  try {
    return run_engine_phase(request.state, request.source, request.args, request.context, config);
  } catch (const std::exception& e) {
    return EngineResult{EngineResult::End::Fault, e.what(), {}};
  } catch (...) {
    return EngineResult{EngineResult::End::Fault, {}, {}};
  }
}

// The tag of a run's own lines: its name, or for a macro call the macro's
// name and the call id.
RunLogTag run_log_tag(const std::string& name, const std::optional<MacroCallInfo>& call) {
  return call ? RunLogTag{call->macro_name, call->call_id} : RunLogTag{name, {}};
}

// The run's end line is written once: by the run, or for it by a program
// that ends without waiting for it. True for the one that is to write it.
bool claim_run_end_line(SharedState& state) { return !std::exchange(state.run.lock()->end_logged, true); }

double seconds_since(WaitClock& clock, WaitClock::time_point started) {
  const auto now = clock.now();
  return now > started ? std::chrono::duration<double>(now - started).count() : 0.0;
}

// A run that the user, the extension or the program's end stopped.
RunOutcome stopped_outcome(SharedState& state) {
  const std::string reason = stop_reason(state);
  return RunOutcome::failed(reason.empty() ? "stopped by the user" : "stopped by the user (" + reason + ")");
}

void log_run_end(SharedState& state, const std::string& name, const RunOutcome& outcome, double seconds) {
  char runtime[64];
  std::snprintf(runtime, sizeof runtime, " (Runtime %.2fs)", seconds);
  if (outcome.kind == RunOutcome::Kind::Succeeded) {
    const std::string suffix = outcome.message.empty() ? std::string() : ": " + outcome.message;
    append_log(state, "status", name + " completed" + suffix + runtime, "green");
  } else {
    append_log(state, "error", name + " failed: " + outcome.message + runtime, "red");
  }
}

// Queues the "macro_call_done" reply for the extension connection that sent
// the call; dropped when that connection has gone.
void store_macro_call_reply(SharedState& state, const MacroCallInfo& call, const RunOutcome& outcome, Json value) {
  const bool ok = outcome.kind == RunOutcome::Kind::Succeeded;
  Json reply = {{"type", "macro_call_done"},
                {"id", call.call_id},
                {"ok", ok},
                {"error", ok ? std::string() : outcome.message},
                {"value", std::move(value)},
                {"lastSeq", state.log_seq.load()}};
  auto clients = state.ext_clients.lock();
  const bool connected = std::any_of(clients->begin(), clients->end(),
                                     [&](const ExtClient& c) { return c.client_id == call.client_id; });
  if (!connected) return;
  state.macro_call_results.lock()->insert_or_assign(call.call_id, MacroCallResult{call.client_id, std::move(reply)});
}

void macro_thread_main(RunRequest request, const EngineConfig& config, uint64_t serial,
                       const std::shared_ptr<std::atomic<bool>>& run_active) {
  SharedState& state = *request.state;
  WaitClock& clock = *state.clock;
  const auto started = clock.now();
  // The run's own lines carry its name (a macro call's with the call id);
  // none logged on other threads or after the run does.
  RunLogScope log_scope(run_log_tag(request.name, request.call));
  try {
    set_status_line(state, "");
    append_log(state, "status", request.name + " started");
    (void)start_failsafe_watch(request.state, run_active);

    const EngineResult result = run_guarded_engine_phase(request, config);
    const RunOutcome outcome = classify_run_end(state, result);
    if (claim_run_end_line(state)) log_run_end(state, request.name, outcome, seconds_since(clock, started));

    overlay_hide_all();
    // Every end lets go of what the macro left pressed; a stop also of the
    // keys a macro most often holds.
    release_input_at_run_end(state.stop_requested.load());

    // The outcome and the end of the macro call change together.
    std::optional<MacroCallInfo> call;
    Json macro_result;
    {
      auto run = state.run.lock();
      run->outcome = outcome;
      call = std::exchange(run->macro_call, std::nullopt);
      macro_result = run->macro_result;
    }
    remember_finished_run(state, serial, outcome);
    if (call) store_macro_call_reply(state, *call, outcome, std::move(macro_result));
  } catch (...) {
    // Only the clean-up itself can get here (out of memory); the run must
    // still end, or every later run would be refused.
  }
  run_active->store(false);
  state.engine_running.store(false);
  // The connection that owes this run's "run_done" sends it now that the
  // engine takes the next run.
  wake_log_followers(state);
}

}  // namespace

RunOutcome classify_run_end(SharedState& state, const EngineResult& result) {
  switch (result.end) {
    case EngineResult::End::Completed:
      return RunOutcome::succeeded("");
    case EngineResult::End::Threw: {
      if (result.exit_message) {
        if (!result.exit_message->empty()) append_log(state, "echo", "exit: " + *result.exit_message);
        return RunOutcome::succeeded(*result.exit_message);
      }
      constexpr std::string_view kErrorPrefix = "Error: ";
      std::string message =
          result.text.starts_with(kErrorPrefix) ? result.text.substr(kErrorPrefix.size()) : result.text;
      // The script saw the stop as a thrown text; its code says what it was.
      if (error_from_text(message).is(ErrorKind::stopped) || state.stop_requested.load()) {
        return stopped_outcome(state);
      }
      // The place goes first: the run line shows only the message's start.
      if (!result.where.empty()) message = result.where + ": " + message;
      return RunOutcome::failed(std::move(message));
    }
    case EngineResult::End::SetupFailed:
      return RunOutcome::failed(result.text);
    case EngineResult::End::Fault:
      return RunOutcome::failed(result.text.empty() ? "unknown panic" : "internal error (panic): " + result.text);
  }
  return RunOutcome::failed("unknown panic");
}

void log_run_cut_short(SharedState& state) {
  if (!state.engine_running.load()) return;
  std::string name;
  std::optional<MonotonicTime> started;
  std::optional<MacroCallInfo> call;
  {
    auto run = state.run.lock();
    if (std::exchange(run->end_logged, true)) return;
    name = run->name;
    started = run->started_at;
    call = run->macro_call;
  }
  // Tagged as the run's own lines are.
  RunLogScope log_scope(run_log_tag(name, call));
  log_run_end(state, name, stopped_outcome(state), started ? seconds_since(*state.clock, *started) : 0.0);
}

bool start_macro_run(RunRequest request, EngineConfig config) {
  return start_counted_macro_run(std::move(request), std::move(config)).has_value();
}

std::optional<uint64_t> start_counted_macro_run(RunRequest request, EngineConfig config) {
  const std::shared_ptr<SharedState> state = request.state;
  if (!state) return std::nullopt;
  {
    auto chart = state->chart_request.lock();
    if (chart->expiry && state->clock->now() < *chart->expiry) return std::nullopt;
  }
  if (state->engine_running.exchange(true)) return std::nullopt;

  const bool stop_before = state->stop_requested.exchange(false);
  std::string reason_before = state->stop_reason_text.copy();
  state->stop_reason_text.replace(std::string());
  RunRecord record_before;
  uint64_t serial = 0;
  {
    auto run = state->run.lock();
    record_before = *run;
    run->name = request.name;
    run->started_at = state->clock->now();
    run->outcome = RunOutcome::none();
    run->macro_result = nullptr;
    run->macro_call = request.call;
    run->serial = serial = next_run_serial(*state);
    run->end_logged = false;
  }

  auto run_active = std::make_shared<std::atomic<bool>>(true);
  Status started = start_named_thread(
      "macro",
      [request = std::move(request), config = std::move(config), serial, run_active]() mutable {
        macro_thread_main(std::move(request), config, serial, run_active);
      },
      ThreadOptions{.stack_bytes = kMacroThreadStackBytes});
  if (!started) {
    // Nothing ran: put everything back, so the refusal changes nothing and
    // the next start is admitted.
    state->run.replace(std::move(record_before));
    state->stop_reason_text.replace(std::move(reason_before));
    if (stop_before) state->stop_requested.store(true);
    state->engine_running.store(false);
    return std::nullopt;
  }
  return serial;
}

bool start_macro_run(const std::shared_ptr<SharedState>& state, std::string name, std::string source, Json args,
                     Json context, std::optional<MacroCallInfo> call) {
  return start_macro_run(
      RunRequest{std::move(name), std::move(source), std::move(args), std::move(context), std::move(call), state},
      default_engine_config());
}

std::optional<uint64_t> start_counted_macro_run(const std::shared_ptr<SharedState>& state, std::string name,
                                                std::string source, Json args, Json context,
                                                std::optional<MacroCallInfo> call) {
  return start_counted_macro_run(
      RunRequest{std::move(name), std::move(source), std::move(args), std::move(context), std::move(call), state},
      default_engine_config());
}

bool start_macro_run_default(const std::shared_ptr<SharedState>& state, std::string name, std::string source) {
  return start_macro_run(state, std::move(name), std::move(source), Json::object(), Json::object(), std::nullopt);
}

}  // namespace ostrel
