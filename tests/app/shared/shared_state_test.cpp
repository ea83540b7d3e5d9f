/*
 * Tests SharedState's starting values and the helpers that work on it: stop requests, choosing an
 * extension client to play on, sending a macro to the browser and finishing that run, the elapsed
 * run time, and the variable store. Sending records a browser_run with an "app-" id, resets the
 * run's outcome and the status line, queues a run_macro message for the client and logs a status
 * entry. finish_browser_run acts only when its id matches the recorded run; it then sets the
 * outcome, logs the result and ends the browser run.
 */
#include "shared/shared_state.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace ostrel {
namespace {

// Each test gets a fresh state built from the default settings, so no test sees another's runs,
// log or outbox.
struct SharedStateTest : ::testing::Test {
  SharedState state{default_settings()};

};

TEST_F(SharedStateTest, InitialValues) {
  EXPECT_EQ(state.mcp_status.copy(), "off");
  EXPECT_EQ(state.last_input_point.copy().x, 400.0);
  EXPECT_EQ(state.last_input_point.copy().y, 300.0);
  EXPECT_TRUE(state.run.copy().macro_result.is_null());
  EXPECT_TRUE(state.last_find_capture.copy().capture_id.is_null());
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::none());
  EXPECT_FALSE(state.stop_requested.load());
  EXPECT_FALSE(state.engine_running.load());
  EXPECT_EQ(state.mcp_calls.copy().next_id, 0u);
  EXPECT_FALSE(state.chart_request.copy().expiry.has_value());
  EXPECT_FALSE(state.self_test.copy().last_result.has_value());
  EXPECT_FALSE(browser_run_active(state));
  // With no run started, the elapsed time reads 0.
  EXPECT_EQ(run_elapsed_seconds(state), 0.0);
  EXPECT_EQ(settings_snapshot(state), default_settings());
}

TEST_F(SharedStateTest, RequestStopKeepsTheLastReason) {
  // The first request returns false and the second returns true because a stop is already pending.
  // The stored reason is replaced by the latest call.
  EXPECT_FALSE(request_stop(state, "Stop button"));
  EXPECT_TRUE(request_stop(state, "MCP cancel"));
  EXPECT_TRUE(state.stop_requested.load());
  EXPECT_EQ(stop_reason(state), "MCP cancel");
}

TEST_F(SharedStateTest, LastPlayCapableClientIsTheNewest) {
  EXPECT_FALSE(last_play_capable_client(state).has_value());
  *state.ext_clients.lock() = {{"old", 1, true}, {"new", 2, true}, {"viewer", 3, false}};
  auto client = last_play_capable_client(state);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->client_id, 2u);
  EXPECT_EQ(client->label, "new");
}

TEST_F(SharedStateTest, SendMacroToBrowserRecordsQueuesAndLogs) {
  // A stale outcome and status line are set first so the test can see the send clear them.
  state.run.lock()->outcome = RunOutcome::failed("old");
  set_status_line(state, "waiting");
  send_macro_to_browser(state, ExtClient{"Chrome", 4, true}, "Folder/a.js", std::nullopt);

  auto run = state.browser_run.copy();
  ASSERT_TRUE(run.has_value());
  // The run id is "app-" followed by 13 digits.
  EXPECT_TRUE(std::regex_match(run->run_id, std::regex("app-[0-9]{13}")));
  EXPECT_EQ(run->macro_name, "Folder/a.js");
  EXPECT_EQ(run->connection_id, 4u);
  EXPECT_TRUE(browser_run_active(state));
  EXPECT_EQ(state.run.copy().name, "Folder/a.js");
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::none());
  EXPECT_EQ(state.status_line.copy(), "");
  EXPECT_GE(run_elapsed_seconds(state), 0.0);

  auto outbox = state.ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].client_id, 4u);
  EXPECT_EQ(to_compact_json(outbox[0].message),
            R"({"id":")" + run->run_id + R"(","name":"Folder/a.js","type":"run_macro"})");

  // Passing a script adds a "script" field to the message and logs it as a browser script, not a
  // browser macro.
  send_macro_to_browser(state, ExtClient{"Chrome", 4, true}, "b.js", std::string("osr.log(1)"));
  outbox = state.ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[1].message["script"], "osr.log(1)");

  auto log = state.log_entries.copy();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, "status");
  EXPECT_EQ(log[0].color, "");
  EXPECT_EQ(log[0].run, "Folder/a.js");
  EXPECT_EQ(log[0].text,
            "Folder/a.js sent to the browser (Chrome) — a browser macro: the extension plays it from the shared macro "
            "folder");
  EXPECT_EQ(log[1].text, "b.js sent to the browser (Chrome) — a browser script: the extension plays it");
}

TEST_F(SharedStateTest, FinishBrowserRunOnlyForTheRecordedRun) {
  // With no browser run recorded, finishing any id logs nothing and leaves the outcome as none.
  finish_browser_run(state, "app-1", true, "");
  EXPECT_TRUE(state.log_entries.copy().empty());
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::none());

  send_macro_to_browser(state, ExtClient{"Chrome", 1, true}, "first.js", std::nullopt);
  const std::string first = state.browser_run.copy()->run_id;
  // The second send replaces the first; make sure the ids differ. Real time:
  // a run id is the wall clock's milliseconds, which no wait clock moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  send_macro_to_browser(state, ExtClient{"Chrome", 1, true}, "second.js", std::nullopt);
  const std::string second = state.browser_run.copy()->run_id;
  ASSERT_NE(first, second);
  // The outcome is set by hand so the stale finish below can be shown to leave it alone.
  state.run.lock()->outcome = RunOutcome::failed("untouched");

  const size_t lines = state.log_entries.copy().size();
  // The first id no longer matches the recorded run, so the log, the outcome and the active run
  // stay unchanged.
  finish_browser_run(state, first, true, "");
  EXPECT_EQ(state.log_entries.copy().size(), lines);
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::failed("untouched"));
  EXPECT_TRUE(browser_run_active(state));

  // The matching id ends the run with a succeeded outcome and a green status entry. The run took
  // only a few milliseconds, so the runtime reads 0.xx s.
  finish_browser_run(state, second, true, "");
  EXPECT_FALSE(browser_run_active(state));
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::succeeded(""));
  auto log = state.log_entries.copy();
  ASSERT_EQ(log.size(), lines + 1);
  EXPECT_EQ(log.back().kind, "status");
  EXPECT_EQ(log.back().color, "green");
  EXPECT_TRUE(std::regex_match(log.back().text, std::regex(R"(second\.js completed in the browser \(Runtime 0\.\d\ds\))")))
      << log.back().text;

  // A second completion of the same run (a disconnect after "run_done") does nothing.
  finish_browser_run(state, second, false, "the browser extension disconnected");
  // The run was already cleared, so the later failure report is ignored.
  EXPECT_EQ(state.log_entries.copy().size(), lines + 1);
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::succeeded(""));
}

TEST_F(SharedStateTest, FailedBrowserRunKeepsTheErrorText) {
  send_macro_to_browser(state, ExtClient{"Edge", 2, true}, "m.js", std::nullopt);
  const std::string id = state.browser_run.copy()->run_id;
  // A failure keeps the error text in the outcome and logs it as a red "error" entry that includes
  // the runtime.
  finish_browser_run(state, id, false, "element not found: #x");
  EXPECT_EQ(state.run.copy().outcome, RunOutcome::failed("element not found: #x"));
  auto log = state.log_entries.copy();
  EXPECT_EQ(log.back().kind, "error");
  EXPECT_EQ(log.back().color, "red");
  EXPECT_TRUE(std::regex_match(log.back().text,
                               std::regex(R"(m\.js failed in the browser: element not found: #x \(Runtime 0\.\d\ds\))")))
      << log.back().text;
}

TEST_F(SharedStateTest, RunElapsedSeconds) {
  state.run.lock()->started_at = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  EXPECT_NEAR(run_elapsed_seconds(state), 1.5, 0.5);
  // A start time in the future is clamped, so the elapsed time reads 0, not a negative value.
  state.run.lock()->started_at = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(run_elapsed_seconds(state), 0.0);
}

TEST_F(SharedStateTest, VariableStore) {
  EXPECT_FALSE(get_variable(state, "!FRAME_MS").has_value());
  set_variable(state, "!FRAME_MS", 16.67);
  EXPECT_EQ(get_variable(state, "!FRAME_MS"), Json(16.67));
  // Setting the name again replaces both the value and its kind, here a double with an integer.
  // Removing it makes it read as absent.
  set_variable(state, "!FRAME_MS", 20);
  EXPECT_EQ(get_variable(state, "!FRAME_MS"), Json(20));
  remove_variable(state, "!FRAME_MS");
  EXPECT_FALSE(get_variable(state, "!FRAME_MS").has_value());
}

}  // namespace
}  // namespace ostrel
