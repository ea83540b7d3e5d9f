// A desktop macro's osr.browser.run answered over a real loopback
// connection, the extension's log lines, and the visual chart's relay.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "ext_requests_fixture.h"
#include "links/extension/ext_requests.h"
#include "links/mcp/run_report.h"
#include "shared/browser_calls.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// The player can play browser macros; the viewer, admitted later, cannot,
// so the player gets the call. The viewer starts the desktop macro.
struct BrowserRunTest : ExtRequestsTest {
  // The player is admitted first and the viewer second, which decides which one receives the
  // browser call.
  void SetUp() override {
    start_server();
    player = admitted();
    viewer_client = viewer();
  }
  // Starts `script` through the viewer and reads the call the player gets.
  Json start_call(const std::string& script) {
    // The run's name comes back as the run of relayed log lines, and id "r" comes back in its
    // "run_done".
    viewer_client->send_json({{"type", "run_script"}, {"id", "r"}, {"name", "caller.d.js"}, {"script", script}});
    auto call = player->next_of_type("browser_call");
    EXPECT_TRUE(call);
    // An empty Json on failure makes the caller's comparisons fail instead of dereferencing a
    // missing message.
    return call ? *call : Json();
  }
  Json run_done() {
    auto done = viewer_client->next_of_type("run_done", 30s);
    EXPECT_TRUE(done);
    return done ? *done : Json();
  }
  std::unique_ptr<WsTestClient> player;
  std::unique_ptr<WsTestClient> viewer_client;
};

TEST_F(BrowserRunTest, AnsweredByThePlayersBrowserCallDone) {
  const Json call = start_call("var r = osr.browser.run('x', {n: 1}); osr.log('got ' + JSON.stringify(r));");
  // The call id is chosen by the link, so the test reads it from the call and reuses it in every
  // answer.
  const std::string id = call["id"];
  // The name 'x' arrives as "x.js", and a call without options carries an empty object.
  EXPECT_EQ(call, (Json{{"type", "browser_call"}, {"id", id}, {"name", "x.js"}, {"args", {{"n", 1}}},
                        {"options", Json::object()}}));

  // The browser macro's log line is relayed; a line for another call is not.
  player->send_json({{"type", "browser_call_log"}, {"id", id}, {"kind", "warning"}, {"text", "halfway"},
                     {"time", "12:00:01.500"}});
  // The id matches no pending call, so this line is never logged (checked further down).
  player->send_json({{"type", "browser_call_log"}, {"id", "other"}, {"text", "stray"}});
  // Answers that do not settle the call: another connection's, a numeric id.
  viewer_client->send_json({{"type", "browser_call_done"}, {"id", id}, {"ok", true}, {"value", "forged"}});
  // handled waits for the pong, so the forged answer has been processed before the pending call is
  // checked.
  handled(*viewer_client);
  // A numeric 1 does not match the call's string id, so this answer is ignored too.
  player->send_json({{"type", "browser_call_done"}, {"id", 1}, {"ok", true}, {"value", "numeric"}});
  handled(*player);
  EXPECT_TRUE(state->pending_browser_call.copy().has_value());

  player->send_json({{"type", "browser_call_done"}, {"id", id}, {"ok", true}, {"value", {{"a", 1}}}});
  // Once the call is settled, this second, failing answer changes nothing: the run still ends ok.
  player->send_json({{"type", "browser_call_done"}, {"id", id}, {"ok", false}, {"error", "second"}});
  EXPECT_EQ(run_done(), (Json{{"type", "run_done"}, {"id", "r"}, {"ok", true}, {"error", ""}}));
  EXPECT_TRUE(log_contains("got {\"a\":1}"));
  EXPECT_TRUE(log_contains("[browser: x.js] called"));
  EXPECT_TRUE(log_contains("[browser: x.js] returned"));
  EXPECT_FALSE(log_contains("stray"));
  const auto log = state->log_entries.copy();
  auto relayed = std::find_if(log.begin(), log.end(), [](const LogEntry& e) { return e.text.find("halfway") != std::string::npos; });
  ASSERT_NE(relayed, log.end());
  // Relayed lines read "[browser <id> <time>] <text>", and kind "warning" becomes kind info in
  // orange, as in the table test below.
  EXPECT_EQ(relayed->text, "[browser " + id + " 12:00:01.500] halfway");
  EXPECT_EQ(relayed->kind, "info");
  EXPECT_EQ(relayed->color, "orange");
  EXPECT_EQ(relayed->run, "caller.d.js");  // the calling run's line
  EXPECT_FALSE(state->pending_browser_call.copy().has_value());
}

TEST_F(BrowserRunTest, FailedAnswerFailsTheCall) {
  const Json call = start_call("osr.browser.run('x');");
  // The answer has "status" instead of "ok", so it counts as a failure; column 13 is where run
  // starts in "osr.browser.run('x');".
  player->send_json({{"type", "browser_call_done"}, {"id", call["id"]}, {"status", "ok"}, {"value", 1}});
  EXPECT_EQ(run_done()["error"], "line 1, column 13: Browser macro 'x.js': failed");
  EXPECT_TRUE(log_contains("[browser: x.js] failed"));
}

TEST_F(BrowserRunTest, StopSendsCancelBrowserCall) {
  const Json call = start_call("osr.browser.run('x');");
  // A stop from the viewer cancels the player's pending call by id and ends the run with the stop
  // message.
  viewer_client->send_json({{"type", "stop"}});
  auto cancel = player->next_of_type("cancel_browser_call");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (Json{{"type", "cancel_browser_call"}, {"id", call["id"]}}));
  EXPECT_EQ(run_done()["error"], "stopped by the user (Stop in the browser extension)");
  EXPECT_FALSE(state->pending_browser_call.copy().has_value());
}

TEST_F(BrowserRunTest, PlayerDisconnectFailsTheCall) {
  start_call("try { osr.browser.run('x'); } catch (e) { osr.log('caught ' + e.message); }");
  // Dropping the player fails the call with an exception that the script catches, so the run
  // itself ends ok.
  player->drop();
  EXPECT_EQ(run_done()["ok"], true);
  EXPECT_TRUE(log_contains("caught Browser macro 'x.js': browser extension disconnected"));
}

TEST(ExtensionLogLines, KindsTextsAndScopes) {
  SharedState state(default_settings());
  struct Case {
    Json message;
    std::string kind;
    std::string color;
    std::string text;
  };
  // Only exact lowercase kinds are kept: "warn" and "Error" fall back to info with no color,
  // non-string kind or text give info and empty text, and a call line without time leaves an empty
  // slot before "]".
  const Case cases[] = {
      {Json{{"type", "log"}, {"kind", "echo"}, {"text", "e"}}, "echo", "", "[browser] e"},
      {Json{{"type", "log"}, {"kind", "status"}, {"text", "s"}}, "status", "", "[browser] s"},
      {Json{{"type", "log"}, {"kind", "error"}, {"text", "x"}}, "error", "red", "[browser] x"},
      {Json{{"type", "log"}, {"kind", "warning"}, {"text", "w"}}, "info", "orange", "[browser] w"},
      {Json{{"type", "log"}, {"kind", "warn"}, {"text", "w"}}, "info", "", "[browser] w"},
      {Json{{"type", "log"}, {"kind", "Error"}, {"text", "c"}}, "info", "", "[browser] c"},
      {Json{{"type", "log"}, {"kind", 3}, {"text", 4}}, "info", "", "[browser] "},
      {Json{{"type", "log"}}, "info", "", "[browser] "},
      {Json{{"type", "browser_call_log"}, {"id", "b-1"}, {"time", "t"}, {"text", "in"}}, "info", "", "[browser b-1 t] in"},
      {Json{{"type", "browser_call_log"}, {"id", "b-1"}, {"text", "no time"}}, "info", "", "[browser b-1 ] no time"},
  };
  for (const Case& c : cases) {
    log_extension_message(state, c.message);
    // Each case appends one entry, so back() is the line that case just produced.
    const LogEntry entry = state.log_entries.copy().back();
    EXPECT_EQ(entry.kind, c.kind) << c.message;
    EXPECT_EQ(entry.color, c.color) << c.message;
    EXPECT_EQ(entry.text, c.text) << c.message;
  }
}

TEST_F(ExtRequestsTest, LogLinesAndTheVisualChartOverTheLink) {
  start_server();
  auto client = admitted();
  client->send_json({{"type", "log"}, {"kind", "error"}, {"text", "from the page"}});
  // No browser call is pending: the call's line is dropped.
  client->send_json({{"type", "browser_call_log"}, {"id", "b-1"}, {"text", "unasked"}});
  // The ping/pong barrier guarantees both lines were handled before the log is checked.
  handled(*client);
  EXPECT_TRUE(log_contains("[browser] from the page"));
  EXPECT_FALSE(log_contains("unasked"));

  // The chart's answers carry the request's id, null when it has none.
  client->send_json({{"type", "visual_chart"}, {"id", "v1"}, {"action", "show"}, {"nonce", 5}});
  auto reply = client->next_of_type("visual_chart_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"type", "visual_chart_result"},
                          {"id", "v1"},
                          {"result", {{"error", ""}, {"ready", false}, {"scale", 0.0}}}}));
  // The request's nonce is stored in the shared chart request, while the reply reports a chart
  // that is not ready, at scale 0.
  EXPECT_EQ(state->chart_request.copy().nonce, 5u);
  client->send_json({{"type", "visual_chart"}, {"action", "status"}});
  reply = client->next_of_type("visual_chart_result");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], nullptr);
  // Capture on a chart that is not ready answers with an error that keeps the numeric id 7
  // unchanged.
  client->send_json({{"type", "visual_chart"}, {"id", 7}, {"action", "capture"}});
  reply = client->next_of_type("error");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"type", "error"}, {"id", 7}, {"message", "The desktop chart is not ready. "}}));
}

// One page's 8 MiB line is cut to what one entry may hold: in memory, for
// the other pages' log stream and in the MCP status report.
TEST_F(ExtRequestsTest, AHugeLogMessageIsCutForEveryReader) {
  start_server();
  auto sender = admitted();
  auto reader = viewer();
  // 8 << 20 is 8,388,608 characters, 8 MiB.
  const std::string huge(8 << 20, 'x');
  sender->send_json({{"type", "log"}, {"kind", "echo"}, {"text", huge}});
  // The expected text is the prefixed line passed through the same bounding function the link
  // uses, which must stay within 32 bytes of the limit.
  const std::string kept = bounded_log_text("[browser] " + huge, kLogTextLimit);
  ASSERT_LT(kept.size(), kLogTextLimit + 32);

  std::optional<Json> line;
  // Log lines that do not start with the extension prefix are skipped until the extension's line
  // arrives.
  do {
    line = reader->next_of_type("log");
    ASSERT_TRUE(line);
  } while (!(*line)["text"].get<std::string>().starts_with("[browser] "));
  EXPECT_EQ((*line)["text"], kept);
  EXPECT_EQ(state->log_entries.copy().back().text, kept);
  // A report of 5 entries must stay below 5 entries at the limit plus 64 bytes each, plus 200
  // bytes.
  EXPECT_LT(run_status_report(*state, 5).size(), 5 * (kLogTextLimit + 64) + 200);
}

}  // namespace
}  // namespace ostrel::test
