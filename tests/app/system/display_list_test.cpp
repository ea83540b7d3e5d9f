#include "system/display_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>

#include "support/wait.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = DisplayListCache::Clock;

TEST(DisplayList, ReadsRectanglesWithScaleOne) {
  auto reply = parse_json(R"([{"x": -1920, "y": 0, "width": 1920, "height": 1080, "scaleFactor": 2},
                             {"x": 0.5, "y": "7", "height": 10}, 5])");
  ASSERT_TRUE(reply.ok());
  auto rects = display_rects_from_reply(HostReply(*reply));
  ASSERT_EQ(rects.size(), 3u);
  EXPECT_EQ(rects[0].x, -1920.0);
  EXPECT_EQ(rects[0].y, 0.0);
  EXPECT_EQ(rects[0].width, 1920.0);
  EXPECT_EQ(rects[0].height, 1080.0);
  EXPECT_EQ(rects[0].scale, 1.0);
  EXPECT_EQ(rects[1].x, 0.5);
  EXPECT_EQ(rects[1].y, 0.0);  // a text is not a number
  EXPECT_EQ(rects[1].width, 0.0);
  EXPECT_EQ(rects[1].height, 10.0);
  EXPECT_EQ(rects[2].width, 0.0);  // not an object

  EXPECT_TRUE(display_rects_from_reply(HostReply(Json::object())).empty());
  EXPECT_TRUE(display_rects_from_reply(HostReply(error_from_text("capture_failed: x"))).empty());
}

TEST(DisplayList, ReusedForLessThanThreeWholeSeconds) {
  DisplayListCache cache;
  int calls = 0;
  auto fetch = [&] {
    ++calls;
    return HostReply(Json::array({{{"x", calls}, {"y", 0}, {"width", 10}, {"height", 10}}}));
  };
  const auto t0 = Clock::now();
  EXPECT_EQ(cache.get(t0, fetch).at(0).x, 1.0);
  EXPECT_EQ(cache.get(t0 + 2900ms, fetch).at(0).x, 1.0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache.get(t0 + 3000ms, fetch).at(0).x, 2.0);
  EXPECT_EQ(calls, 2);
  // A clock that reads earlier than the filling keeps the entry.
  EXPECT_EQ(cache.get(t0, fetch).at(0).x, 2.0);
  EXPECT_EQ(calls, 2);
}

TEST(DisplayList, ErrorsGiveAnEmptyListThatIsCachedToo) {
  DisplayListCache cache;
  int calls = 0;
  auto fetch = [&] {
    ++calls;
    return HostReply(error_from_text("not_implemented: get_display_list"));
  };
  const auto t0 = Clock::now();
  EXPECT_TRUE(cache.get(t0, fetch).empty());
  EXPECT_TRUE(cache.get(t0 + 1s, fetch).empty());
  EXPECT_TRUE(cache.get(t0 + 2999ms, fetch).empty());
  EXPECT_EQ(calls, 1);
  cache.get(t0 + 3s, fetch);
  EXPECT_EQ(calls, 2);
}

// A fetch that waits (the host asking an X server that stopped answering):
// a caller's stop ends its own wait with the list it had; the fetch, once it
// ends, fills the cache for the next caller.
TEST(DisplayList, AStopEndsTheWaitForAFetchWithTheListAsItWas) {
  DisplayListCache cache;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> calls = 0;
  auto fetch = [&] {
    if (++calls > 1) {
      std::unique_lock lock(mutex);
      released_cv.wait(lock, [&] { return released; });
    }
    return HostReply(Json::array({{{"x", calls.load()}, {"y", 0}, {"width", 10}, {"height", 10}}}));
  };
  const auto t0 = Clock::now();
  ASSERT_EQ(cache.get(t0, fetch).at(0).x, 1.0);

  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return cache.get(t0 + 3s, fetch, stop.get_token()); });
  ASSERT_TRUE(test::wait_until([&] { return calls == 2; }, 10s));
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the caller waits for the fetch";
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().at(0).x, 1.0);

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_EQ(cache.get(t0 + 3s, fetch).at(0).x, 2.0);
  EXPECT_EQ(calls, 2);
}

TEST(DisplayList, ProcessCacheAnswersTheSameListTwice) {
  // Whatever the host answers here (a list, or an error without a display),
  // a second call within three seconds gives the same rectangles.
  auto first = cached_display_list();
  auto second = cached_display_list();
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].x, second[i].x);
    EXPECT_EQ(first[i].width, second[i].width);
    EXPECT_EQ(first[i].scale, 1.0);
  }
}

}  // namespace
}  // namespace ostrel
