// poll_until, the loop of every wait on the screen, on the manual clock.
#include "common/poll_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <vector>

#include "support/manual_clock.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;

// The clock's times of every look, in milliseconds.
struct Looks {
  ManualClock& clock;
  std::vector<int64_t> at;
  Result<PollStep> operator()(PollStep step) {
    at.push_back(clock.elapsed().count());
    return step;
  }
};

TEST(PollUntil, LooksAtOnceThenEveryIntervalUntilDoneOrTheLimit) {
  struct Case {
    int64_t limit_ms;
    int64_t interval_ms;
    int done_at_look;  // 0: never
    std::vector<int64_t> looks;
    bool done;
    uint64_t elapsed_ms;
  } cases[] = {
      {1000, 300, 0, {0, 300, 600, 900, 1200}, false, 1200},  // the last look once the limit has passed
      {900, 300, 0, {0, 300, 600, 900}, false, 900},          // or when it is reached
      {0, 300, 0, {0}, false, 0},                             // no time: one look
      {1000, 300, 2, {0, 300}, true, 300},
      {1000, 300, 1, {0}, true, 0},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    Looks looks{clock, {}};
    int count = 0;
    auto end = poll_until(clock, {}, milliseconds(c.limit_ms), milliseconds(c.interval_ms), [&] {
      return looks(++count == c.done_at_look ? PollStep::done : PollStep::again);
    });
    ASSERT_TRUE(end) << c.limit_ms;
    EXPECT_EQ(looks.at, c.looks) << c.limit_ms << "/" << c.done_at_look;
    EXPECT_EQ(end->done, c.done) << c.limit_ms;
    EXPECT_EQ(end->elapsed_ms, c.elapsed_ms) << c.limit_ms;
  }
}

TEST(PollUntil, APauseOfItsOwnAndProgressBetweenLooks) {
  ManualClock clock;
  Looks looks{clock, {}};
  std::vector<uint64_t> told;
  int64_t next = 0;
  auto end = poll_until(
      clock, {}, milliseconds(500), [&] { return milliseconds(next += 100); },
      [&] { return looks(PollStep::again); }, [&](uint64_t elapsed) { told.push_back(elapsed); });
  ASSERT_TRUE(end);
  EXPECT_EQ(looks.at, (std::vector<int64_t>{0, 100, 300, 600}));
  EXPECT_EQ(told, (std::vector<uint64_t>{0, 100, 300}));
}

TEST(PollUntil, AFailedLookEndsTheWaitWithItsError) {
  ManualClock clock;
  int count = 0;
  auto end = poll_until(clock, {}, milliseconds(5000), milliseconds(100), [&]() -> Result<PollStep> {
    if (++count == 3) return Error::capture_failed("no display");
    return PollStep::again;
  });
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), Error::capture_failed("no display").text());
  EXPECT_EQ(clock.elapsed(), milliseconds(200));
}

// A stop ends the pause it comes in and the wait with it, without another
// look; a stop that came first ends the wait before it looks.
TEST(PollUntil, AStopEndsTheWaitWithinOneInterval) {
  std::stop_source stop;
  ManualClock clock([&](milliseconds elapsed) {
    if (elapsed >= milliseconds(1000)) stop.request_stop();
  });
  Looks looks{clock, {}};
  auto end = poll_until(clock, stop.get_token(), milliseconds(60000), milliseconds(300),
                        [&] { return looks(PollStep::again); });
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrorKind::stopped));
  EXPECT_EQ(looks.at, (std::vector<int64_t>{0, 300, 600, 900}));
  EXPECT_EQ(clock.elapsed(), milliseconds(1200));

  ManualClock unused;
  Looks none{unused, {}};
  auto refused =
      poll_until(unused, stop.get_token(), milliseconds(60000), milliseconds(300), [&] { return none(PollStep::done); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stopped));
  EXPECT_TRUE(none.at.empty());
}

}  // namespace
}  // namespace ostrel
