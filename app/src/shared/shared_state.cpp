/*
 * Accessors over the shared state, each holding one field's lock briefly: the stop flag and the
 * run's stop source, the browser-run handoff, the extension outbox, run timing, and copies of
 * settings and variables. send_macro_to_browser records the browser run and resets the run record
 * before it queues "run_macro". finish_browser_run completes that run only when the reported id
 * matches, so a stale report changes nothing.
 */
#include "shared/shared_state.h"

#include <chrono>
#include <cstdio>

#include "common/wall_clock.h"

namespace ostrel {

SharedState::SharedState(Settings initial_settings, std::optional<LogFile> log)
    : settings(std::move(initial_settings)), log_file(std::move(log)) {}

std::string stop_reason(SharedState& state) { return state.stop_reason_text.copy(); }

bool request_stop(SharedState& state, std::string_view reason) {
  // The reason is stored before the flag rises, so a waiter that sees the flag and then reads the
  // reason gets this one.
  state.stop_reason_text.replace(std::string(reason));
  std::stop_source source;
  bool before = false;
  {
    // The flag and the source change together, so a token taken meanwhile
    // is the one stopped here.
    auto run_stop = state.run_stop.lock();
    before = state.stop_requested.exchange(true);
    // A copied stop_source shares its stop state, so stopping the copy stops every token taken
    // from the stored source.
    source = *run_stop;
  }
  // Outside the lock: the waits' stop callbacks run here.
  source.request_stop();
  return before;
}

std::stop_token run_stop_token(SharedState& state) {
  std::stop_source source;
  {
    auto run_stop = state.run_stop.lock();
    const bool stopping = state.stop_requested.load();
    // A source left stopped by an earlier run, with the flag lowered since, is replaced by a fresh
    // one. Otherwise the new run's waits would end at once.
    if (!stopping && run_stop->stop_requested()) *run_stop = std::stop_source();
    source = *run_stop;
    if (!stopping) return source.get_token();
  }
  // The flag was raised without request_stop, so the token is stopped here. As in request_stop,
  // this happens outside the lock.
  source.request_stop();
  return source.get_token();
}

void set_status_line(SharedState& state, std::string_view text) { state.status_line.replace(std::string(text)); }

std::optional<ExtClient> last_play_capable_client(SharedState& state) {
  auto clients = state.ext_clients.lock();
  for (auto it = clients->rbegin(); it != clients->rend(); ++it) {
    if (it->can_play_browser_macros) return *it;
  }
  return std::nullopt;
}

bool browser_run_active(SharedState& state) { return state.browser_run.lock()->has_value(); }

void send_macro_to_browser(SharedState& state, const ExtClient& client, const std::string& macro_name,
                           const std::optional<std::string>& script) {
  const std::string run_id = "app-" + std::to_string(wall_clock_ms());

  state.browser_run.replace(BrowserRun{run_id, macro_name, client.client_id});
  {
    auto run = state.run.lock();
    run->name = macro_name;
    run->started_at = state.clock->now();
    // The outcome is reset under the same lock as the name, so no reader sees the new macro with
    // the last run's outcome.
    run->outcome = RunOutcome::none();
  }
  set_status_line(state, "");

  Json message = {{"type", "run_macro"}, {"id", run_id}, {"name", macro_name}};
  if (script) message["script"] = *script;
  RunLogScope scope(RunLogTag{macro_name, {}});
  append_log(state, "status",
             macro_name + " sent to the browser (" + client.label + ") — " +
                 (script ? "a browser script: the extension plays it"
                         : "a browser macro: the extension plays it from the shared macro folder"));
  queue_extension_message(state, client.client_id, std::move(message));
}

void finish_browser_run(SharedState& state, const std::string& run_id, bool ok, const std::string& error) {
  std::optional<BrowserRun> run;
  {
    auto recorded = state.browser_run.lock();
    if (!*recorded || (*recorded)->run_id != run_id) return;
    // The record is taken and cleared under the lock, so only one report for a run id logs and
    // stores an outcome.
    run = std::move(*recorded);
    recorded->reset();
  }
  char runtime[64];
  // For example, 1.234 seconds since the start prints "(Runtime 1.23s)".
  std::snprintf(runtime, sizeof runtime, "(Runtime %.2fs)", run_elapsed_seconds(state));
  RunLogScope scope(RunLogTag{run->macro_name, {}});
  if (ok) {
    append_log(state, "status", run->macro_name + " completed in the browser " + runtime, "green");
    state.run.lock()->outcome = RunOutcome::succeeded("");
  } else {
    append_log(state, "error", run->macro_name + " failed in the browser: " + error + " " + runtime, "red");
    state.run.lock()->outcome = RunOutcome::failed(error);
  }
}

void queue_extension_message(SharedState& state, uint64_t client_id, Json message) {
  state.ext_outbox.lock()->push_back(OutboxMessage{client_id, std::move(message)});
}

double run_elapsed_seconds(SharedState& state) {
  auto started = state.run.lock()->started_at;
  if (!started) return 0.0;
  auto now = state.clock->now();
  // A clock reading earlier than the start, as a manual clock can give, yields 0 rather than a
  // negative time.
  if (now < *started) return 0.0;
  return std::chrono::duration<double>(now - *started).count();
}

Settings settings_snapshot(SharedState& state) { return state.settings.copy(); }

std::optional<Json> get_variable(SharedState& state, const std::string& name) {
  auto vars = state.variables.lock();
  auto it = vars->find(name);
  if (it == vars->end()) return std::nullopt;
  return it->second;
}

void set_variable(SharedState& state, const std::string& name, Json value) {
  state.variables.lock()->insert_or_assign(name, std::move(value));
}

void remove_variable(SharedState& state, const std::string& name) { state.variables.lock()->erase(name); }

void request_repaint(SharedState& state) {
  // The shared pointer is copied, so the repaint runs outside the lock while the handle stays
  // alive.
  auto handle = state.gui_context.copy();
  if (handle) handle->request_repaint();
}

}  // namespace ostrel
