// osr.browser.run on the desktop side: the checks made before anything is
// sent, the wait's time-out, and what the call logs. (The extension's side
// of the exchange runs over real sockets in the extension link's tests.)
#include "runtime/ops_browser.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"
#include "support/manual_clock.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A missing or non-object options value, and a timeoutMs that is negative, fractional, a string or
// null, all fall back to 900000 ms. A whole number from 1 to 3600000 is used as given, even when
// written 5.0. Only 0, values above 3600000 and overflowing ones like 1e20 are errors, so -5 falls
// back to the default while 0 fails.
TEST(BrowserCallTimeout, WholeNumbersInRangeElseTheDefault) {
  const std::pair<Json, int64_t> waits[] = {
      {Json(), 900000},
      {Json::object(), 900000},
      {Json{{"timeoutMs", 5}}, 5},
      {Json{{"timeoutMs", 5.0}}, 5},
      {Json{{"timeoutMs", 3600000}}, 3600000},
      {Json{{"timeoutMs", -5}}, 900000},
      {Json{{"timeoutMs", 1.5}}, 900000},
      {Json{{"timeoutMs", "100"}}, 900000},
      {Json{{"timeoutMs", nullptr}}, 900000},
  };
  for (const auto& [options, ms] : waits) {
    auto timeout = browser_call_timeout(options);
    ASSERT_TRUE(timeout.ok()) << options;
    EXPECT_EQ(timeout->count(), ms) << options;
  }
  for (const Json& options : {Json{{"timeoutMs", 0}}, Json{{"timeoutMs", 3600001}}, Json{{"timeoutMs", 1e20}}}) {
    auto timeout = browser_call_timeout(options);
    ASSERT_FALSE(timeout.ok()) << options;
    EXPECT_EQ(timeout.error().text(), "timeoutMs must be between 1 and 3600000");
  }
}

// Holds a fresh shared state with default settings and a bridge context over it, so each test
// starts with no clients, no pending call and nothing logged.
class BrowserRunOp : public ::testing::Test {
 protected:
  // Registers a connected extension client with the given id; can_play says whether it may be
  // handed browser macro calls.
  void add_client(uint64_t id, bool can_play) {
    state_->ext_clients.lock()->push_back(ExtClient{"Firefox v1", id, can_play});
  }
  // Nothing reached the extension and nothing was logged.
  void expect_nothing_sent() {
    EXPECT_TRUE(state_->ext_outbox.copy().empty());
    EXPECT_EQ(state_->log_seq.load(), 0u);
  }

  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  BridgeContext context_{state_, false};
};

// The checks run in a fixed order: the name first, before any client is looked at, then whether a
// client can play, then the timeout, then whether another call is pending. None of them sends or
// logs anything.
TEST_F(BrowserRunOp, ChecksBeforeAnythingIsSent) {
  struct Case {
    Json params;
    std::string error;
  };
  const Case before_any_client[] = {
      {Json{{"name", "../x"}}, "Macro name must be a folder-relative JavaScript macro name"},
      {Json{{"name", 5}}, "Macro name must be a folder-relative JavaScript macro name"},
      {Json{{"name", "x"}}, "No browser extension side panel is connected. Open Ostrel in the browser first."},
  };
  add_client(1, false);  // connected, but cannot play browser macros
  for (const Case& c : before_any_client) {
    // Name refusals come before the client check, and a client that cannot play counts as no side
    // panel connected.
    auto result = dispatch_bridge_op(context_, "browserRun", c.params);
    ASSERT_FALSE(result.ok()) << c.params;
    EXPECT_EQ(result.error().text(), c.error);
  }
  // With a client that can play, the timeout is the next check to fail.
  add_client(2, true);
  auto zero = dispatch_bridge_op(context_, "browserRun", Json{{"name", "x"}, {"options", {{"timeoutMs", 0}}}});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().text(), "timeoutMs must be between 1 and 3600000");

  // Another call, perhaps of an earlier run still waiting, keeps its record.
  state_->pending_browser_call.replace(PendingBrowserCall{"earlier", 2, std::nullopt});
  // The existing record decides, not the new request: the call is refused and the record keeps
  // call_id "earlier".
  auto busy = dispatch_bridge_op(context_, "browserRun", Json{{"name", "x"}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "A browser submacro is already running");
  EXPECT_EQ(state_->pending_browser_call.copy()->call_id, "earlier");
  expect_nothing_sent();
}

// Nothing answers, so the wait runs out after 50 ms on the manual clock. The call then sends a
// cancel with the same id to the same client, removes the pending record and logs the failure. The
// name is sent and reported with .js added.
TEST_F(BrowserRunOp, TimeOutCancelsTheCallAndClearsTheRecord) {
  add_client(1, true);
  add_client(4, true);  // the newest that can play gets the call
  test::ManualClock clock;
  auto result = call_browser_macro(
      *state_, Json{{"name", "sub/x"}, {"args", {{"n", 1}}}, {"options", {{"timeoutMs", 50}}}}, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Browser macro 'sub/x.js' timed out after 50 ms");
  EXPECT_FALSE(state_->pending_browser_call.copy().has_value());

  const auto outbox = state_->ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 2u);
  EXPECT_EQ(outbox[0].client_id, 4u);
  // The call id is generated, so it is read from the sent message and then checked against the
  // cancel.
  const std::string id = outbox[0].message["id"];
  EXPECT_EQ(outbox[0].message, (Json{{"type", "browser_call"}, {"id", id}, {"name", "sub/x.js"},
                                     {"args", {{"n", 1}}}, {"options", {{"timeoutMs", 50}}}}));
  EXPECT_EQ(outbox[1].client_id, 4u);
  EXPECT_EQ(outbox[1].message, (Json{{"type", "cancel_browser_call"}, {"id", id}}));

  const auto log = state_->log_entries.copy();
  // The start is logged as status and the failure as error, and neither sets a color.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].text, "[browser: sub/x.js] called");
  EXPECT_EQ(log[0].kind, "status");
  EXPECT_EQ(log[1].text, "[browser: sub/x.js] failed");
  EXPECT_EQ(log[1].kind, "error");
  EXPECT_EQ(log[1].color, "");
}

// Absent args and options go out as JSON nulls. An answer of ok true with no value returns JSON
// null and logs "returned".
TEST_F(BrowserRunOp, AbsentArgsAndOptionsAreSentAsNull) {
  add_client(3, true);
  // The answer is already there when the wait begins.
  test::ManualClock clock([&](std::chrono::milliseconds) {
    // Runs when the call waits on the clock, and fills the answer only while a pending record
    // exists.
    auto pending = state_->pending_browser_call.lock();
    if (*pending) (*pending)->answer = Json{{"ok", true}};
  });
  auto result = call_browser_macro(*state_, Json{{"name", "x"}}, clock);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(*result, Json());
  const auto outbox = state_->ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].message["args"], Json());
  EXPECT_EQ(outbox[0].message["options"], Json());
  EXPECT_EQ(state_->log_entries.copy().back().text, "[browser: x.js] returned");
}

}  // namespace
}  // namespace ostrel
