// Host waits split into slices, against a host that takes its whole slice on
// a clock of the test's own.
#include "runtime/sliced_wait.h"

#include <gtest/gtest.h>

#include <vector>

#include "shared/shared_state.h"
#include "support/manual_clock.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// A host whose every call lasts the "timeoutMs" it was given (unless the
// test says otherwise) and answers `reply_for` of the call's number.
class FakeHost {
 public:
  explicit FakeHost(SharedState& state) : state_(state) {}

  struct Call {
    std::string method;
    Json params;
    std::string status;  // the status line while the call ran
  };

  // Each call through these hooks records its method, parameters and the current status line,
  // moves the host's own clock on by the call's "timeoutMs", runs `during_call`, then answers
  // `reply_for`, or {"found": false} when none is set.
  SlicedWaitHooks hooks() {
    return SlicedWaitHooks{&clock_,
                         [this](std::string_view method, const Json& params) -> HostReply {
                           // The status is copied before the clock moves, so it is the line that
                           // was shown while this slice ran.
                           calls.push_back(Call{std::string(method), params, state_.status_line.copy()});
                           // The clock moves by the whole slice, so a wait's elapsed time is the
                           // sum of its slices.
                           clock_.sleep_for(std::chrono::milliseconds(params["timeoutMs"].get<uint64_t>()));
                           // This runs after the slice's time has passed but before its answer
                           // returns, so a stop requested here lands between two slices.
                           if (during_call) during_call(calls.size());
                           return reply_for ? reply_for(calls.size()) : HostReply(Json{{"found", false}});
                         }};
  }

  std::vector<uint64_t> slices() const {
    std::vector<uint64_t> out;
    for (const Call& c : calls) out.push_back(c.params["timeoutMs"].get<uint64_t>());
    return out;
  }

  std::vector<Call> calls;
  // The call number is 1-based: it is `calls.size()` after the push.
  std::function<HostReply(size_t call)> reply_for;
  std::function<void(size_t call)> during_call;

 private:
  SharedState& state_;
  test::ManualClock clock_;
};

class SlicedWait : public ::testing::Test {
 protected:
  std::vector<LogEntry> log() const {
    auto entries = state_->log_entries.copy();
    return {entries.begin(), entries.end()};
  }
  // `host_` keeps a reference to `*state_`, so `state_` must be declared and built first.
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  FakeHost host_{*state_};
  // The pattern and interval must reach every host call unchanged.
  const Json params_{{"pattern", Json{{"data", "AAAA"}}}, {"intervalMs", 200}};
};

TEST_F(SlicedWait, SlicesOfAWaitWithoutAMatch) {
  auto reply = sliced_wait(*state_, kImageWait, "image 'a.png'", params_, 2300, host_.hooks());
  ASSERT_TRUE(reply) << reply.error().text();
  // 2300 ms in slices of at most 800 ms: 800, then 800, then the remaining 700.
  EXPECT_EQ(host_.slices(), (std::vector<uint64_t>{800, 800, 700}));
  std::vector<std::string> statuses;
  for (const auto& call : host_.calls) {
    EXPECT_EQ(call.method, "wait_for_image");
    EXPECT_EQ(call.params["pattern"], params_["pattern"]);
    EXPECT_EQ(call.params["intervalMs"], 200);
    statuses.push_back(call.status);
  }
  // Whole seconds are rounded down for the time gone by and up for the total. At the starts of the
  // slices 0, 800 and 1600 ms have passed, shown as 0, 0 and 1; the 2300 ms total is shown as 3.
  EXPECT_EQ(statuses, (std::vector<std::string>{"waiting 0/3 s for image 'a.png'", "waiting 0/3 s for image 'a.png'",
                                                "waiting 1/3 s for image 'a.png'"}));
  EXPECT_EQ((*reply)["elapsedMs"], 2300);
  EXPECT_EQ((*reply)["found"], false);
  // The status line is cleared once the wait ends.
  EXPECT_EQ(state_->status_line.copy(), "");

  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "waiting for image 'a.png' (up to 3 s)");
  EXPECT_EQ(entries[0].kind, "status");
  EXPECT_EQ(entries[0].color, "");
}

// The first call asks for 800 ms, the whole time being 1000. Each later call asks for the smaller
// of 800 and what is left: 900, then 800, then 700 and so on, shown as 800, 800, 800, 700, 600,
// 500, 400, 300, 200, 100. The tenth call ends at exactly 1000 ms.
TEST_F(SlicedWait, AHostCallThatEndsEarlyLeavesTheRestOfTheTimeToMore) {
  // Each call answers 100 ms in, however long its slice: the wait still
  // lasts its whole time.
  test::ManualClock clock;
  std::vector<uint64_t> slices;
  const SlicedWaitHooks hooks{&clock, [&](std::string_view, const Json& params) -> HostReply {
                                slices.push_back(params["timeoutMs"].get<uint64_t>());
                                clock.sleep_for(100ms);
                                return Json{{"found", false}};
                              }};
  auto reply = sliced_wait(*state_, kImageWait, "image 'a.png'", params_, 1000, hooks);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ((*reply)["elapsedMs"], 1000);
  ASSERT_EQ(slices.size(), 10u);
  EXPECT_EQ(slices.front(), 800u);
  EXPECT_EQ(slices.back(), 100u);
}

// A zero timeout still makes one host call, with "timeoutMs" 0, and sets no status and writes no
// log line.
TEST_F(SlicedWait, NoTimeMeansOneCallWithoutStatusOrLog) {
  auto reply = sliced_wait(*state_, kColorRegionsWait, "color #ff0000", params_, 0, host_.hooks());
  ASSERT_TRUE(reply);
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].method, "wait_for_color_regions");
  EXPECT_EQ(host_.calls[0].params["timeoutMs"], 0);
  EXPECT_EQ(host_.calls[0].status, "");
  EXPECT_EQ((*reply)["elapsedMs"], 0);
  EXPECT_TRUE(log().empty());
}

// In each case only the second call's answer ends the wait. A "found" of "yes" does not end it, so
// two full slices pass.
TEST_F(SlicedWait, EndsOnTheKindsOwnAnswers) {
  struct Case {
    SlicedWaitKind kind;
    Json reply;  // given by the second call
  } cases[] = {
      {kImageWait, Json{{"found", true}}},
      {kTextWait, Json{{"found", true}, {"matches", Json::array()}}},
      {kStillWait, Json{{"changed", true}}},
      {kStillWait, Json{{"stilled", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    FakeHost host(*state_);
    // The lambda holds `c` by reference, but is used only within this iteration.
    host.reply_for = [&](size_t call) { return call == 2 ? HostReply(c.reply) : HostReply(Json{{"found", "yes"}}); };
    auto reply = sliced_wait(*state_, c.kind, "x", params_, 60000, host.hooks());
    ASSERT_TRUE(reply);
    EXPECT_EQ(host.slices(), (std::vector<uint64_t>{c.kind.slice_ms, c.kind.slice_ms}));
    EXPECT_EQ((*reply)["elapsedMs"], 2 * c.kind.slice_ms);
  }
  // An answer in the first slice returns at once, without the log line.
  FakeHost host(*state_);
  host.reply_for = [](size_t) { return HostReply(Json{{"found", true}}); };
  ASSERT_TRUE(sliced_wait(*state_, kTextWait, "x", params_, 60000, host.hooks()));
  EXPECT_EQ(host.calls.size(), 1u);
  // Each of the four looped waits logged one line; this wait added none.
  EXPECT_EQ(log().size(), 4u) << "one line from each earlier wait only";
}

TEST_F(SlicedWait, StopBeforeOrBetweenSlices) {
  // With the stop set before the wait starts, no host call is made at all.
  state_->stop_requested.store(true);
  auto before = sliced_wait(*state_, kImageWait, "x", params_, 10000, host_.hooks());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "__osr_stop__: stopped by the user");
  EXPECT_TRUE(host_.calls.empty());

  state_->stop_requested.store(false);
  // The stop is requested during the second call, after its slice has passed.
  host_.during_call = [&](size_t call) {
    if (call == 2) request_stop(*state_, "test");
  };
  auto during = sliced_wait(*state_, kImageWait, "x", params_, 10000, host_.hooks());
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().text(), "__osr_stop__: stopped by the user");
  EXPECT_EQ(host_.calls.size(), 2u) << "the slice in flight finishes, no further one starts";
  EXPECT_EQ(state_->status_line.copy(), "");
}

TEST_F(SlicedWait, HostErrorsPassUnchanged) {
  // The second call fails; the wait must return that error unchanged and still clear the status
  // line.
  host_.reply_for = [](size_t call) {
    return call == 2 ? HostReply(Error{"capture_failed: no display"}) : HostReply(Json{{"found", false}});
  };
  auto reply = sliced_wait(*state_, kImageWait, "x", params_, 10000, host_.hooks());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "capture_failed: no display");
  EXPECT_EQ(state_->status_line.copy(), "");
}

}  // namespace
}  // namespace ostrel
