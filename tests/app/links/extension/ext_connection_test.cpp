/*
 * Exercises a connection's life after its hello: replies, status pushes and heartbeats, the log
 * stream, run and macro-call results, per-client outbox messages, browser calls and what a
 * disconnect withdraws. Every test works through the fixture's shared `state`: it changes a field,
 * then reads the messages the connection's pass sends because of it. Sending `test_hold` and then
 * calling `wait_held()` keeps a connection from sending while the test arranges state, and
 * `release()` lets it go on, so that several changes land in one pass. `shift_clock` moves the
 * clock the connection reads, which drives heartbeats and deadlines without real waits.
 */
#include "links/extension/ext_connection.h"

#include <gtest/gtest.h>

#include <future>

#include "ext_link_fixture.h"
#include "shared/browser_calls.h"
#include "shared/run_results.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

TEST_F(ExtLinkTest, HelloOkThenStatusThenASecondStatusOnTheFirstPass) {
  start_server();
  auto client = connect();
  client->send_json({{"type", "hello"}});
  auto ok = client->next_json();
  ASSERT_TRUE(ok);
  // A hello that names no browser still gets both version fields, and nothing else.
  EXPECT_EQ(*ok, (Json{{"type", "hello_ok"}, {"appVersion", "2.1.41"}, {"hostVersion", "2.1.41"}}));
  auto first = client->next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "status");
  // The first pass forwards the admission's log line, then pushes the status
  // again: nothing was pushed before.
  auto logged = client->next_json();
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["type"], "log");
  // The admission's own log line reaches the new client through the log stream, as any other entry
  // would.
  EXPECT_EQ((*logged)["text"], "browser extension connected (browser v?)");
  auto second = client->next_json();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["type"], "status");
  ASSERT_EQ(state->ext_clients.copy().size(), 1u);
  // With neither browser nor version in the hello, the label falls back to "browser" and "?".
  EXPECT_EQ(state->ext_clients.copy()[0].label, "browser v?");

  // A change of the editor's macro is pushed at once; with the clock turned
  // back, the heartbeat cannot be what sends it.
  shift_clock(-3600s);
  state->editor_state.replace(EditorState{"report.d.js", "", true});
  auto pushed = client->next_of_type("status");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["editor"], (Json{{"name", "report.d.js"}, {"dirty", true}}));
}

TEST_F(ExtLinkTest, IdleConnectionGetsAStatusEveryTwoSeconds) {
  start_server();
  auto client = admitted();
  // The first pass's status is read off first, so that the next message can only be the heartbeat.
  ASSERT_TRUE(client->next_of_type("status"));  // the first pass
  // Just past the two-second heartbeat interval.
  shift_clock(2001ms);
  auto heartbeat = client->next_json();
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ((*heartbeat)["type"], "status");
}

TEST_F(ExtLinkTest, LogStreamSendsAtMost200EntriesAPass) {
  start_server();
  auto client = admitted();
  ASSERT_TRUE(client->next_of_type("status"));
  client->send_json({{"type", "test_hold"}});
  wait_held();
  const uint64_t before = state->log_seq.load();
  // Appended while the connection is held, so all 450 entries are waiting when its next pass
  // starts.
  for (int i = 1; i <= 450; ++i) append_log(*state, "info", "line " + std::to_string(i));
  // From now on every pass sends a status message after its log entries,
  // which marks where one pass ends.
  tick_per_read_ms = 3000;
  release();

  // One counter per pass; a status closes the current batch only when it holds lines, so passes
  // that sent no lines add no zero counts.
  std::vector<int> batches{0};
  uint64_t expected_seq = before + 1;
  while (expected_seq <= before + 450) {
    auto message = client->next_json();
    ASSERT_TRUE(message);
    if ((*message)["type"] == "status") {
      if (batches.back() > 0) batches.push_back(0);
      continue;
    }
    ASSERT_EQ((*message)["type"], "log");
    // Lines that are not this test's, such as the admission's, are skipped and counted in no
    // batch.
    if ((*message)["text"].get<std::string>().rfind("line ", 0) != 0) continue;
    EXPECT_EQ((*message)["seq"], expected_seq);
    ++expected_seq;
    ++batches.back();
  }
  // 450 entries at no more than 200 a pass: 200, 200 and then the remaining 50.
  EXPECT_EQ(batches, (std::vector<int>{200, 200, 50}));
}

TEST_F(ExtLinkTest, LogMessagesCarryTheEntry) {
  start_server();
  auto client = admitted();
  {
    RunLogScope run(RunLogTag{"demo.d.js", ""});
    append_log(*state, "error", "it broke", "red");
  }
  std::optional<Json> log;
  do {
    log = client->next_of_type("log");
    ASSERT_TRUE(log);
  } while ((*log)["text"] != "it broke");
  EXPECT_EQ((*log)["text"], "it broke");
  EXPECT_EQ((*log)["kind"], "error");
  EXPECT_EQ((*log)["color"], "red");
  EXPECT_EQ((*log)["run"], "demo.d.js");
  EXPECT_EQ((*log)["callId"], "");
  EXPECT_EQ((*log)["seq"], state->log_seq.load());
  EXPECT_EQ((*log)["time"].get<std::string>().size(), 12u);  // HH:MM:SS.mmm
}

TEST_F(ExtLinkTest, MacroCallResultFollowsTheRunsLogLines) {
  start_server();
  auto client = admitted();
  client->send_json({{"type", "macro_call"}, {"id", "call-1"}});
  client->send_json({{"type", "test_hold"}});
  wait_held();
  // 300 lines are more than one pass sends, so the result has to wait through at least two passes.
  for (int i = 0; i < 300; ++i) append_log(*state, "info", "run line");
  const uint64_t last = state->log_seq.load();
  // The result names the last entry it must follow through `lastSeq`; the first field is the
  // owning client's id, as the disconnect test below also relies on.
  state->macro_call_results.lock()->emplace(
      "call-1", MacroCallResult{1, Json{{"type", "macro_call_done"}, {"id", "call-1"}, {"ok", true}, {"lastSeq", last}}});
  release();

  uint64_t newest_log = 0;
  for (;;) {
    auto message = client->next_json();
    ASSERT_TRUE(message);
    if ((*message)["type"] == "log") newest_log = (*message)["seq"].get<uint64_t>();
    if ((*message)["type"] == "macro_call_done") {
      // The result may only come once the newest log entry sent is the one it named.
      EXPECT_EQ(newest_log, last);
      EXPECT_EQ((*message)["id"], "call-1");
      break;
    }
  }
  // A result that has been sent is removed from the shared map.
  EXPECT_TRUE(state->macro_call_results.copy().empty());
}

// The lines a result waits for can be cleared from the log (the window's
// Clear) before they were sent; the result then goes out all the same.
TEST_F(ExtLinkTest, MacroCallResultIsNotHeldByClearedLogLines) {
  start_server();
  auto client = admitted();
  client->send_json({{"type", "macro_call"}, {"id", "call-2"}});
  client->send_json({{"type", "test_hold"}});
  wait_held();
  append_log(*state, "info", "cleared before it was sent");
  const uint64_t last = state->log_seq.load();
  // The entry with seq `last` is gone before any pass could send it, so the `lastSeq` it names is
  // never seen in the stream.
  state->log_entries.lock()->clear();
  state->macro_call_results.lock()->emplace(
      "call-2", MacroCallResult{1, Json{{"type", "macro_call_done"}, {"id", "call-2"}, {"lastSeq", last}}});
  release();
  auto done = client->next_of_type("macro_call_done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["id"], "call-2");
}

TEST_F(ExtLinkTest, RunDoneReportsTheOutcomeOnceTheRunHasEnded) {
  start_server();
  auto client = admitted();
  client->send_json({{"type", "run_script"}, {"id", 7}});
  ASSERT_TRUE(wait_until([&] { return state->engine_running.load(); }));
  state->run.lock()->outcome = RunOutcome::failed("boom");
  state->engine_running = false;
  auto done = client->next_of_type("run_done");
  ASSERT_TRUE(done);
  // The run's id comes back as the number it was sent as, and the failure text goes out as
  // `error`.
  EXPECT_EQ(*done, (Json{{"type", "run_done"}, {"id", 7}, {"ok", false}, {"error", "boom"}}));
}

// Client A's run ends and client B's run begins and ends before A's next
// pass: A still reports its own run's outcome, B its own.
TEST_F(ExtLinkTest, RunDoneReportsTheRunThisConnectionStarted) {
  start_server();
  auto a = admitted();
  auto b = admitted();

  a->send_json({{"type", "run_script"}, {"id", "a-run"}});
  ASSERT_TRUE(wait_until([&] { return state->engine_running.load(); }));
  // The serial of A's run, kept so that its outcome can be stored under A's run and not under
  // whichever run started last.
  const uint64_t run_a = last_run_serial;

  a->send_json({{"type", "test_hold"}});
  wait_held();
  // Outcomes are stored per run serial, so B's later failure cannot overwrite what A reports.
  store_run_outcome(*state, run_a, RunOutcome::succeeded(""));
  state->engine_running = false;
  b->send_json({{"type", "run_script"}, {"id", "b-run"}});
  ASSERT_TRUE(wait_until([&] { return last_run_serial != run_a; }));
  store_run_outcome(*state, last_run_serial, RunOutcome::failed("b failed"));
  state->engine_running = false;
  release();

  auto done_a = a->next_of_type("run_done");
  ASSERT_TRUE(done_a);
  EXPECT_EQ(*done_a, (Json{{"type", "run_done"}, {"id", "a-run"}, {"ok", true}, {"error", ""}}));
  auto done_b = b->next_of_type("run_done");
  ASSERT_TRUE(done_b);
  EXPECT_EQ(*done_b, (Json{{"type", "run_done"}, {"id", "b-run"}, {"ok", false}, {"error", "b failed"}}));
}

// The run's lines and then its "run_done" go out as soon as the run has
// ended, not on later passes: with an idle wait of an hour, nothing else
// could send them.
TEST_F(ExtLinkTest, RunDoneFollowsTheRunsLinesAtOnce) {
  // An hour's idle wait means no timed pass comes during the test, so the lines can only go out
  // because the run ended and the followers were woken.
  hooks.idle_wait = std::chrono::hours(1);
  start_server();
  auto client = admitted();
  client->send_json({{"type", "run_script"}, {"id", "r"}});
  ASSERT_TRUE(wait_until([&] { return state->engine_running.load(); }));
  // 1000 lines at no more than 200 a pass need several passes run back to back.
  for (int i = 1; i <= 1000; ++i) append_log(*state, "echo", "run line " + std::to_string(i));
  store_run_outcome(*state, last_run_serial, RunOutcome::succeeded(""));
  state->engine_running = false;
  wake_log_followers(*state);  // as the run's thread does once it has let go

  int lines = 0;
  for (;;) {
    auto message = client->next_json();
    ASSERT_TRUE(message) << "after " << lines << " lines";
    if ((*message)["type"] == "log" && (*message)["text"].get<std::string>().starts_with("run line ")) {
      // The lines must arrive complete and in order, numbered 1 to 1000.
      EXPECT_EQ((*message)["text"], "run line " + std::to_string(++lines));
    }
    if ((*message)["type"] == "run_done") break;
  }
  EXPECT_EQ(lines, 1000);
}

// An admitted peer that stops reading cannot hold its connection: a write
// that makes no progress for the write limit ends it.
TEST_F(ExtLinkTest, APeerThatStopsReadingLosesItsConnection) {
  hooks.write_limit = 200ms;
  start_server();
  auto client = admitted();
  ASSERT_TRUE(state->ext_clients.copy().size() == 1);
  // More than the socket buffers of both ends hold.
  const std::string line(kLogTextLimit, 'x');
  for (int i = 0; i < 2000; ++i) append_log(*state, "info", line);
  // The stuck write ends the connection, and it is removed from the list of clients.
  EXPECT_TRUE(wait_until([&] { return state->ext_clients.copy().empty(); }));
  // The connection is let go of before its end is logged.
  EXPECT_TRUE(wait_until([&] { return log_contains("extension connection ended: "); }));
}

TEST_F(ExtLinkTest, MessagesBeforeHelloGetNoReplyAndUnknownTypesAfterIt) {
  start_server();
  auto client = connect();
  // Before the hello, valid JSON, text that is not JSON and known message types all go unanswered,
  // so the first reply is `hello_ok`.
  client->send_json({{"type", "ping"}});
  client->send_text("not json");
  client->send_json({{"type", "get_status"}});
  client->send_json({{"type", "hello"}});
  auto first = client->next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "hello_ok");

  // Once admitted, a second hello is not a known message type.
  client->send_json({{"type", "hello"}});
  auto again = client->next_of_type("error");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Json{{"type", "error"}, {"message", "unknown message type 'hello'"}}));
  // A message without `type` is reported with an empty type name.
  client->send_json({{"id", 1}});
  auto untyped = client->next_of_type("error");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(*untyped, (Json{{"type", "error"}, {"message", "unknown message type ''"}}));
  EXPECT_TRUE(log_contains("extension: unknown message type 'hello'"));
}

// A message nested too deeply to read is answered with an error that says
// so, not as one without a type; one a level less deep is read as any other.
TEST_F(ExtLinkTest, AMessageNestedTooDeeplyIsAnsweredSo) {
  start_server();
  // The two objects and `levels` arrays inside them.
  const auto nested = [](const std::string& type, int levels) {
    return "{\"type\":\"" + type + "\",\"id\":\"c1\",\"name\":\"sub.d.js\",\"args\":{\"z\":" +
           std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  auto client = connect();
  // Before the hello, as any other text: no reply.
  client->send_text(nested("hello", 126));
  client->send_json({{"type", "hello"}});
  auto first = client->next_json();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "hello_ok");

  const Json too_deep{{"type", "error"},
                      {"message", "message not read: arrays and objects nested 128 levels deep or more"}};
  // 126 is the first depth refused, 127 lies just past it and 4000 is far past it; all three get
  // the same error.
  for (int levels : {126, 127, 4000}) {
    client->send_text(nested("macro_call", levels));
    auto reply = client->next_of_type("error");
    ASSERT_TRUE(reply) << levels;
    EXPECT_EQ(*reply, too_deep) << levels;
  }
  EXPECT_TRUE(log_contains("extension: message not read: arrays and objects nested 128 levels deep or more"));
  // A message too deep to read is not also reported as one without a type.
  EXPECT_FALSE(log_contains("extension: unknown message type ''"));

  // At 127 levels the message is read and handled by its type, which is unknown here.
  client->send_text(nested("deep_probe", 125));
  auto read = client->next_of_type("error");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Json{{"type", "error"}, {"message", "unknown message type 'deep_probe'"}}));
}

TEST_F(ExtLinkTest, OutboxMessagesReachTheirOwnClientInOrder) {
  start_server();
  auto first = admitted();
  auto second = admitted();
  const auto clients = state->ext_clients.copy();
  ASSERT_EQ(clients.size(), 2u);
  // The two clients get interleaved messages; each must receive only its own, in the order they
  // were queued.
  queue_extension_message(*state, clients[1].client_id, Json{{"type", "stop"}, {"n", 1}});
  queue_extension_message(*state, clients[0].client_id, Json{{"type", "stop"}, {"n", 2}});
  queue_extension_message(*state, clients[1].client_id, Json{{"type", "stop"}, {"n", 3}});
  auto a = second->next_of_type("stop");
  auto b = second->next_of_type("stop");
  auto c = first->next_of_type("stop");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)["n"], 1);
  EXPECT_EQ((*b)["n"], 3);
  EXPECT_EQ((*c)["n"], 2);
}

// The desktop side of osr.browser.run, as the runtime will drive it.
struct BrowserCallTest : ExtLinkTest {
  // Picks the last play-capable client, records a new call id against it, queues the
  // `browser_call` message and waits for the answer on another thread for up to 10 s, removing the
  // call's record afterwards. The future lets the test act as the extension while the call waits.
  std::future<Result<Json>> call(const std::string& name) {
    const auto client = last_play_capable_client(*state);
    EXPECT_TRUE(client.has_value());
    call_id = make_browser_call_id();
    EXPECT_TRUE(record_browser_call(*state, call_id, client->client_id));
    queue_extension_message(*state, client->client_id, browser_call_message(call_id, name, Json(), Json()));
    return std::async(std::launch::async, [this, name, client_id = client->client_id] {
      auto result = await_browser_call_answer(*state, call_id, client_id, name, 10s);
      remove_browser_call(*state, call_id);
      return result;
    });
  }
  // Set by each `call`, so that a test can match the id the extension receives.
  std::string call_id;
};

TEST_F(BrowserCallTest, AnsweredByTheClientsBrowserCallDone) {
  start_server();
  auto client = admitted();
  auto result = call("x.js");
  auto sent = client->next_of_type("browser_call");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (Json{{"type", "browser_call"}, {"id", call_id}, {"name", "x.js"}, {"args", nullptr},
                         {"options", nullptr}}));
  client->send_json({{"type", "browser_call_done"}, {"id", call_id}, {"ok", true}, {"value", {{"a", 1}}}});
  auto answer = result.get();
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, (Json{{"a", 1}}));
  // Once answered, the call's record has been removed by `call`'s thread.
  EXPECT_FALSE(state->pending_browser_call.copy().has_value());
}

TEST_F(BrowserCallTest, StopSendsCancelBrowserCall) {
  start_server();
  auto client = admitted();
  auto result = call("x.js");
  ASSERT_TRUE(client->next_of_type("browser_call"));
  // A stop request cancels the pending call with the extension and fails the waiting call with the
  // stop marker text.
  request_stop(*state, "Stop button");
  auto cancel = client->next_of_type("cancel_browser_call");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, (Json{{"type", "cancel_browser_call"}, {"id", call_id}}));
  auto answer = result.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "__osr_stop__: stopped by the user");
}

TEST_F(BrowserCallTest, DisconnectFailsTheCall) {
  start_server();
  auto client = admitted();
  auto result = call("x.js");
  ASSERT_TRUE(client->next_of_type("browser_call"));
  // The extension's side goes away without answering.
  client->drop();
  auto answer = result.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "Browser macro 'x.js': browser extension disconnected");
}

TEST_F(ExtLinkTest, DisconnectWithdrawsWhatTheClientLeft) {
  start_server();
  auto client = admitted();
  auto other = admitted();
  const uint64_t id = state->ext_clients.copy().at(0).client_id;
  const uint64_t other_id = state->ext_clients.copy().at(1).client_id;
  client->send_json({{"type", "test_hold"}});
  wait_held();
  // Everything below belongs to the held client: a browser macro it plays, a macro-call result,
  // the run's calling macro, a chart request and a queued message. The result owned by `other_id`
  // must survive.
  send_macro_to_browser(*state, ExtClient{"Firefox v1", id, true}, "played.js", std::nullopt);
  state->macro_call_results.lock()->emplace("mine", MacroCallResult{id, Json::object()});
  state->macro_call_results.lock()->emplace("theirs", MacroCallResult{other_id, Json::object()});
  state->run.lock()->macro_call = MacroCallInfo{"mine", "called.d.js", id};
  {
    auto chart = state->chart_request.lock();
    chart->owner = id;
    chart->expiry = std::chrono::steady_clock::now() + 30s;
  }
  queue_extension_message(*state, id, Json{{"type", "stop"}});
  // Dropped while held, so the disconnect is seen only after `release()`, with every item above
  // already in place.
  client->drop();
  release();

  ASSERT_TRUE(wait_until([&] { return state->ext_clients.copy().size() == 1; }));
  ASSERT_TRUE(wait_for_log("played.js failed in the browser: the browser extension disconnected"));
  EXPECT_EQ(state->ext_clients.copy().at(0).client_id, other_id);
  EXPECT_EQ(state->macro_call_results.copy().count("mine"), 0u);
  EXPECT_EQ(state->macro_call_results.copy().count("theirs"), 1u);
  // The chart request it owned is withdrawn by clearing its expiry.
  EXPECT_FALSE(state->chart_request.copy().expiry.has_value());
  EXPECT_TRUE(state->ext_outbox.copy().empty());
  EXPECT_TRUE(state->stop_requested.load());
  // The run that this client called is stopped with this reason and ends as failed.
  EXPECT_EQ(stop_reason(*state), "calling browser disconnected");
  EXPECT_FALSE(browser_run_active(*state));
  EXPECT_EQ(state->run.lock()->outcome, RunOutcome::failed("the browser extension disconnected"));
}

}  // namespace
}  // namespace ostrel::test
