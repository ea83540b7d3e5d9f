/*
 * Builds the run reports from shared state. The run wait polls until the run ends or kRunWaitLimit
 * passes. It then joins the log entries written since the run began, trims them to a byte limit
 * and puts an outcome line in front. The status report reads the running flag, run name, elapsed
 * time and the newest log entries.
 */
#include "links/mcp/run_report.h"

#include <cstdio>

#include "shared/run_results.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr std::string_view kTruncated = "…(truncated)\n";

std::string entry_line(const LogEntry& entry) { return "[" + entry.kind + "] " + entry.text; }

bool run_going_on(SharedState& state, std::optional<uint64_t> serial) {
  // With a serial, the run counts as going on until that serial has a finished outcome; the shared
  // running flags are not consulted.
  if (serial) return !finished_run_outcome(state, *serial).has_value();
  return state.engine_running.load() || browser_run_active(state);
}

std::string outcome_line(const std::optional<RunOutcome>& outcome) {
  if (!outcome) return "Run still in progress (timed out waiting).";
  switch (outcome->kind) {
    case RunOutcome::Kind::Succeeded:
      return "Run completed OK.";
    case RunOutcome::Kind::Failed:
      return "Run FAILED: " + outcome->message;
    // An outcome of kind None gives the same in-progress text as having no outcome at all.
    case RunOutcome::Kind::None:
      break;
  }
  return "Run still in progress (timed out waiting).";
}

}  // namespace

ToolResult wait_run_and_report(SharedState& state, uint64_t log_start, uint64_t log_limit,
                               std::optional<uint64_t> run_serial, const RunWaitHooks& hooks) {
  WaitClock& clock = *hooks.clock;
  const auto started = clock.now();
  while (run_going_on(state, run_serial) && clock.now() - started <= kRunWaitLimit) clock.sleep_for(kRunWaitPoll);

  const std::string section = keep_log_tail(log_lines_after(state, log_start), log_limit);
  const std::optional<RunOutcome> outcome =
      run_serial ? finished_run_outcome(state, *run_serial) : std::optional(state.run.lock()->outcome);
  std::string report = outcome_line(outcome) + "\n--- log ---\n" + section;
  // A run that failed is a tool call that failed, for the AI client as well.
  if (outcome && outcome->kind == RunOutcome::Kind::Failed) return ToolResult::failure(std::move(report));
  return ToolResult::success(std::move(report));
}

std::string log_lines_after(SharedState& state, uint64_t after_seq) {
  std::string out;
  auto entries = state.log_entries.lock();
  for (const LogEntry& entry : *entries) {
    if (entry.seq <= after_seq) continue;
    if (!out.empty()) out += '\n';
    out += entry_line(entry);
  }
  return out;
}

std::string keep_log_tail(const std::string& text, uint64_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = text.size() - static_cast<size_t>(limit);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) ++cut;
  return std::string(kTruncated) + text.substr(cut);
}

std::string run_status_report(SharedState& state, uint64_t lines) {
  const bool running = state.engine_running.load();
  const std::string name = state.run.lock()->name;
  char seconds[64];
  std::snprintf(seconds, sizeof seconds, "%.1f", run_elapsed_seconds(state));

  std::string tail;
  {
    auto entries = state.log_entries.lock();
    // With fewer entries than `lines`, nothing is skipped and every entry is shown; the header
    // still names the requested count.
    const size_t skip = entries->size() > lines ? entries->size() - static_cast<size_t>(lines) : 0;
    for (size_t i = skip; i < entries->size(); ++i) {
      if (i > skip) tail += '\n';
      tail += entry_line((*entries)[i]);
    }
  }
  return std::string("Run ") + (running ? "IN PROGRESS" : "not running") + " — macro: \"" + name +
         "\" (desktop app, runtime " + seconds + "s)\n--- last " + std::to_string(lines) + " log lines ---\n" + tail;
}

}  // namespace ostrel
