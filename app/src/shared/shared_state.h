#pragma once
// The one record of application state, shared by every thread of the
// application. Each field has a lock of its own (or is atomic); accessors
// take one lock at a time and hold it only for a copy or a replacement.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/wait_clock.h"
#include "config/settings.h"
#include "shared/guarded.h"
#include "shared/log.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState {
  explicit SharedState(Settings initial_settings, std::optional<LogFile> log = std::nullopt);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  Guarded<SelfTestState> self_test;
  Guarded<Settings> settings;
  Guarded<EditorState> editor_state;
  Guarded<std::optional<BrowserRun>> browser_run;
  Guarded<std::deque<LogEntry>> log_entries;
  Guarded<std::string> mcp_status{std::string("off")};
  Guarded<std::string> mcp_label;
  Guarded<std::string> status_line;
  Guarded<std::vector<ExtClient>> ext_clients;
  Guarded<std::vector<OutboxMessage>> ext_outbox;
  Guarded<std::string> stop_reason_text;
  Guarded<std::shared_ptr<GuiContextHandle>> gui_context;
  Guarded<VisualChartState> chart_request;
  Guarded<std::map<std::string, MacroCallResult>> macro_call_results;
  Guarded<std::optional<PendingBrowserCall>> pending_browser_call;
  Guarded<FindCapture> last_find_capture;
  Guarded<RunRecord> run;
  // Serial number of the latest admitted run (the first is 1), and the
  // outcomes of the latest finished runs by serial, so that whoever started a
  // run can report that run's outcome after a later one has begun.
  std::atomic<uint64_t> run_serial{0};
  Guarded<std::deque<FinishedRun>> finished_runs;
  Guarded<std::map<std::string, Json>> variables;  // keyed by upper-case name
  Guarded<McpCalls> mcp_calls;
  // The last problem of the token file that was logged ("{path}: {why}"),
  // so that the links, which read the file again and again, log it once.
  Guarded<std::string> token_file_problem;
  Guarded<ScreenPoint> last_input_point{ScreenPoint{400.0, 300.0}};
  // Written by the window every frame, read by text searches.
  Guarded<WindowEchoes> window_echoes;
  std::atomic<uint64_t> log_seq{0};
  std::atomic<uint64_t> conn_seq{0};
  Guarded<std::optional<LogFile>> log_file;
  // Signalled on every new entry and run outcome.
  Guarded<std::vector<LogWaker*>> log_wakers;
  std::atomic<bool> stop_requested{false};
  // The same stop as a source whose tokens the run's waits hold, so that a
  // stop ends a wait within one of its intervals (run_stop_token).
  Guarded<std::stop_source> run_stop;
  std::atomic<bool> engine_running{false};
  // The clock of everything that waits or ages on the application's behalf;
  // tests put a manual one in before any thread starts.
  WaitClock* clock = &steady_wait_clock();
};

// A copy of the last stop reason.
std::string stop_reason(SharedState& state);

// Records the reason, then raises the stop flag and stops the run's token;
// answers the flag's previous value.
bool request_stop(SharedState& state, std::string_view reason);

// A token of the current run's stop, for the waits of the run. It follows
// the flag: a flag raised without request_stop stops it when it is taken, and
// once a new run has lowered the flag the next token is a fresh one.
std::stop_token run_stop_token(SharedState& state);

void set_status_line(SharedState& state, std::string_view text);

// The newest connected extension that can play browser macros.
std::optional<ExtClient> last_play_capable_client(SharedState& state);

// True while a macro handed to the browser has not reported back.
bool browser_run_active(SharedState& state);

// Records a new browser run (replacing any earlier one without telling the
// extension), logs it and queues the "run_macro" message for the client.
void send_macro_to_browser(SharedState& state, const ExtClient& client, const std::string& macro_name,
                           const std::optional<std::string>& script);

// Completes the recorded browser run when `run_id` is its id: logs the result
// and stores the outcome. Any other id changes nothing.
void finish_browser_run(SharedState& state, const std::string& run_id, bool ok, const std::string& error);

void queue_extension_message(SharedState& state, uint64_t client_id, Json message);

// Seconds since the current or last run started; 0 before any run.
double run_elapsed_seconds(SharedState& state);

// A full copy of the current settings.
Settings settings_snapshot(SharedState& state);

// The variable store, keyed by upper-case names such as "!FRAME_MS".
std::optional<Json> get_variable(SharedState& state, const std::string& name);
void set_variable(SharedState& state, const std::string& name, Json value);
void remove_variable(SharedState& state, const std::string& name);

// Asks the window for a new frame when it exists.
void request_repaint(SharedState& state);

}  // namespace ostrel
