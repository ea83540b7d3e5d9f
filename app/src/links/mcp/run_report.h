#pragma once
// The texts with which the MCP tools report on runs: the report of a run that
// "run_macro" started (how it ended and the log lines it wrote) and the
// "run_status" report (whether a run is going on and the newest log lines).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/wait_clock.h"
#include "links/mcp/tool_result.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

inline constexpr std::chrono::seconds kRunWaitLimit{840};
inline constexpr std::chrono::milliseconds kRunWaitPoll{100};
inline constexpr uint64_t kDefaultLogLimit = 4000;
inline constexpr uint64_t kDefaultStatusLines = 20;

// The clock of the run wait.
struct RunWaitHooks {
  WaitClock* clock = &steady_wait_clock();
};

// Waits (polling every 100 ms, at most 840 s) for the run to end and reports
// it: "{outcome line}\n--- log ---\n{log lines after log_start}", the log part
// cut to its last `log_limit` bytes; a failed tool result when the run failed.
// With a serial the run is that desktop run, whose own outcome is reported;
// without, the macro handed to the browser.
ToolResult wait_run_and_report(SharedState& state, uint64_t log_start, uint64_t log_limit,
                               std::optional<uint64_t> run_serial, const RunWaitHooks& hooks = {});

// The entries numbered above `after_seq`, oldest first, as "[{kind}] {text}"
// lines joined with "\n".
std::string log_lines_after(SharedState& state, uint64_t after_seq);

// The last `limit` bytes of the text, cut forward to a character boundary
// and headed "…(truncated)\n"; the text itself when it is not longer.
std::string keep_log_tail(const std::string& text, uint64_t limit);

// "Run {IN PROGRESS|not running} — macro: \"{name}\" (desktop app, runtime
// {s.s}s)\n--- last {lines} log lines ---\n{the newest `lines` entries}".
std::string run_status_report(SharedState& state, uint64_t lines);

}  // namespace ostrel
