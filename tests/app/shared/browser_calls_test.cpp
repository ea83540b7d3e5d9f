/*
 * Tests the browser-call helpers: the format of a call id, how an extension's answer maps to a
 * value or an error, and the life of the single pending call held in SharedState. A call is
 * recorded against one connection, then settled by store_browser_call_answer or
 * fail_browser_call_of_client, read by await_browser_call_answer, and cleared by
 * remove_browser_call. Waiting polls a clock, and a timeout queues a cancellation message for the
 * extension.
 */
#include "shared/browser_calls.h"

#include <gtest/gtest.h>

#include <regex>

#include "config/settings.h"
#include "shared/shared_state.h"
#include "support/manual_clock.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(BrowserCalls, CallIdNamesTheProcessAndTheTime) {
  const std::string id = make_browser_call_id();
  // The id is "browser-call-", then the process id, then a 13-digit time with an optional
  // fraction.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(browser-call-\d+-\d{13}(\.\d+)?)"))) << id;
  EXPECT_NE(id.find("-" + std::to_string(::getpid()) + "-"), std::string::npos);
}

TEST(BrowserCalls, WhatAnAnswerMeans) {
  struct Case {
    Json answer;
    std::optional<Json> value;
    std::string error;
  };
  // Only a boolean true "ok" succeeds, and a missing "value" then gives null Json. A false "ok"
  // with a string "error" passes that text through. Every other shape, including a text "true" or
  // a number, gives "failed".
  const Case cases[] = {
      {{{"ok", true}}, Json(), ""},
      {{{"ok", true}, {"value", {{"a", 1}}}}, Json{{"a", 1}}, ""},
      {{{"status", "ok"}, {"value", 1}}, std::nullopt, "failed"},
      {{{"ok", "true"}, {"value", 1}}, std::nullopt, "failed"},
      {{{"ok", 1}}, std::nullopt, "failed"},
      {{{"ok", false}, {"error", "no such macro"}}, std::nullopt, "no such macro"},
      {{{"ok", false}, {"error", 5}}, std::nullopt, "failed"},
  };
  for (const Case& c : cases) {
    auto result = browser_call_answer_result(c.answer);
    if (c.value) {
      ASSERT_TRUE(result.ok()) << c.answer;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.ok()) << c.answer;
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(BrowserCalls, OnlyTheCalledConnectionSettlesTheCallAndTheFirstAnswerWins) {
  SharedState state(default_settings());
  ASSERT_TRUE(record_browser_call(state, "call-1", 4));
  // Only one call can be pending, so a second record while call-1 is held is refused.
  EXPECT_FALSE(record_browser_call(state, "call-2", 4));

  EXPECT_FALSE(store_browser_call_answer(state, 5, Json{{"id", "call-1"}, {"ok", true}}));  // other connection
  EXPECT_FALSE(store_browser_call_answer(state, 4, Json{{"id", 1}, {"ok", true}}));         // id not text
  EXPECT_FALSE(store_browser_call_answer(state, 4, Json{{"id", "call-9"}, {"ok", true}}));
  // The first matching answer is kept, and the repeat with value 2 is refused, so the wait below
  // still reads 1.
  EXPECT_TRUE(store_browser_call_answer(state, 4, Json{{"id", "call-1"}, {"ok", true}, {"value", 1}}));
  EXPECT_FALSE(store_browser_call_answer(state, 4, Json{{"id", "call-1"}, {"ok", true}, {"value", 2}}));
  auto first = await_browser_call_answer(state, "call-1", 4, "m.js", 1s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);

  // A disconnect replaces an answer not taken yet.
  EXPECT_TRUE(store_browser_call_answer(state, 4, Json{{"id", "call-1"}, {"ok", true}}));
  // Connection 5 made no call, so its disconnect changes nothing. Connection 4's disconnect turns
  // the stored answer into a failure.
  fail_browser_call_of_client(state, 5);
  fail_browser_call_of_client(state, 4);
  auto failed = await_browser_call_answer(state, "call-1", 4, "m.js", 1s);
  ASSERT_FALSE(failed.ok());
  // The failure text is prefixed with the macro name passed to the wait.
  EXPECT_EQ(failed.error().text(), "Browser macro 'm.js': browser extension disconnected");

  remove_browser_call(state, "call-1");
  // Removal empties the pending slot, so a late answer for the removed id is refused.
  EXPECT_FALSE(state.pending_browser_call.copy().has_value());
  EXPECT_FALSE(store_browser_call_answer(state, 4, Json{{"id", "call-1"}, {"ok", true}}));
}

TEST(BrowserCalls, TimeOutQueuesTheCancellation) {
  SharedState state(default_settings());
  ASSERT_TRUE(record_browser_call(state, "call-1", 3));
  int polls = 0;
  std::chrono::milliseconds before{0};
  // The manual clock reports the total elapsed time on each wait step. The callback checks that
  // every step is 20 ms and counts the steps.
  test::ManualClock clock([&](std::chrono::milliseconds elapsed) {
    const auto d = elapsed - before;
    before = elapsed;
    EXPECT_EQ(d, 20ms);
    ++polls;
  });
  auto result = await_browser_call_answer(state, "call-1", 3, "slow.js", 100ms, clock);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "Browser macro 'slow.js' timed out after 100 ms");
  // A 100 ms limit polled every 20 ms gives 5 polls before the wait gives up.
  EXPECT_EQ(polls, 5);
  // The timeout queues exactly one cancel_browser_call for connection 3, the connection the call
  // was recorded against.
  const auto outbox = state.ext_outbox.copy();
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].client_id, 3u);
  EXPECT_EQ(outbox[0].message, (Json{{"type", "cancel_browser_call"}, {"id", "call-1"}}));
}

}  // namespace
}  // namespace ostrel
