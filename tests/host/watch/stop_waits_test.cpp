// A stop ends each of the host's waits on the screen within one of its
// intervals, and before any look when it came first; a real stop reaches a
// wait through the method table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "backend/capture_backend.h"
#include "capture/color_methods.h"
#include "capture/image_methods.h"
#include "common/base64.h"
#include "dispatch/host_dispatch.h"
#include "support/manual_clock.h"
#include "support/private_display.h"
#include "support/test_window.h"
#include "support/wait.h"
#include "watch/still_wait.h"
#include "watch/watch_rules.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;
using test::ManualClock;
using test::PrivateDisplay;
using test::Rgb;
using test::TestWindow;

constexpr milliseconds kStopAt{1000};

// One wait, run with the clock and the stop it is given; only its error
// matters here.
using StoppableWait = std::function<Status(WaitClock& clock, std::stop_token stop)>;

template <class T>
Status status_of(const Result<T>& result) {
  if (!result) return result.error();
  return {};
}

struct WaitCase {
  const char* name;
  milliseconds interval;  // the longest pause between two looks
  StoppableWait run;
};

// A pattern of solid blue, which the grey screen never shows.
Json blue_pattern() {
  const std::string pixels(8 * 8 * 3, '\0');
  std::string blue = pixels;
  for (size_t i = 2; i < blue.size(); i += 3) blue[i] = static_cast<char>(255);
  return Json{{"data", base64_encode(std::string_view(blue))}, {"width", 8}, {"height", 8}};
}

std::vector<WaitCase> wait_cases() {
  std::vector<WaitCase> cases;
  cases.push_back({"image", milliseconds(250), [](WaitClock& clock, std::stop_token stop) {
                     auto wait = read_image_wait(
                         Json{{"pattern", blue_pattern()}, {"timeoutMs", 60000}, {"intervalMs", 250}});
                     if (!wait) return Status(wait.error());
                     return status_of(wait_for_image(*wait, clock, std::move(stop)));
                   }});
  cases.push_back({"colour", milliseconds(200), [](WaitClock& clock, std::stop_token stop) {
                     auto wait = read_color_wait(Json{{"color", "0000ff"}, {"timeoutMs", 60000}, {"intervalMs", 200}});
                     if (!wait) return Status(wait.error());
                     return status_of(wait_for_color_regions(*wait, clock, std::move(stop)));
                   }});
  cases.push_back({"still", milliseconds(300), [](WaitClock& clock, std::stop_token stop) {
                     auto request = read_still_wait_request(
                         Json{{"area", Json{{"x", 10}, {"y", 10}, {"width", 50}, {"height", 50}}},
                              {"until", "change"},
                              {"timeoutMs", 60000},
                              {"intervalMs", 300}});
                     if (!request) return Status(request.error());
                     return status_of(run_still_wait(*request, clock, std::move(stop)));
                   }});
  cases.push_back({"watch rules", milliseconds(100), [](WaitClock& clock, std::stop_token stop) {
                     auto request = read_watch_request(Json{
                         {"rules", Json::array({Json{{"watch", Json{{"kind", "color"}, {"color", "#0000ff"}}},
                                                     {"intervalMs", 400},
                                                     {"action", Json::object()}}})},
                         {"timeoutMs", 60000}});
                     if (!request) return Status(request.error());
                     return status_of(run_watch_rules(*request, clock, std::move(stop)));
                   }});
  return cases;
}

class StopWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    std::string why;
    window_ = TestWindow::create_placed(display_.name(), 0, 0, 320, 240, Rgb{90, 90, 90}, &why);
    ASSERT_TRUE(window_) << why;
  }

  PrivateDisplay display_{320, 240};
  std::unique_ptr<TestWindow> window_;
};

TEST_F(StopWaits, AStopEndsEachWaitWithinOneInterval) {
  for (const WaitCase& c : wait_cases()) {
    std::stop_source stop;
    uint64_t looks_at_stop = 0;
    ManualClock clock([&](milliseconds elapsed) {
      if (elapsed < kStopAt || stop.stop_requested()) return;
      looks_at_stop = last_capture_info().capture_id;
      stop.request_stop();
    });
    const Status ended = c.run(clock, stop.get_token());
    ASSERT_FALSE(ended) << c.name;
    EXPECT_TRUE(ended.error().is(ErrorKind::stopped)) << c.name;
    // The pause the stop came in was the last: no look after it, and the
    // wait ended within one interval of the time asked for.
    EXPECT_GE(clock.elapsed(), kStopAt) << c.name;
    EXPECT_LT(clock.elapsed(), kStopAt + c.interval) << c.name;
    EXPECT_EQ(last_capture_info().capture_id, looks_at_stop) << c.name;
  }
}

TEST_F(StopWaits, AStopAlreadyRequestedEndsEachWaitBeforeItLooks) {
  for (const WaitCase& c : wait_cases()) {
    std::stop_source stop;
    stop.request_stop();
    ManualClock clock;
    const uint64_t before = last_capture_info().capture_id;
    const Status ended = c.run(clock, stop.get_token());
    ASSERT_FALSE(ended) << c.name;
    EXPECT_TRUE(ended.error().is(ErrorKind::stopped)) << c.name;
    EXPECT_EQ(clock.elapsed(), milliseconds(0)) << c.name;
    EXPECT_EQ(last_capture_info().capture_id, before) << c.name;
  }
}

// The method table hands its caller's stop to the wait, which wakes from its
// pause at once rather than after it.
TEST_F(StopWaits, AStopReachesAWaitThroughTheMethodTable) {
  std::stop_source stop;
  const uint64_t before = last_capture_info().capture_id;
  auto waiting = std::async(std::launch::async, [&] {
    return host_dispatch_stoppable("wait_for_color_regions",
                                   Json{{"color", "0000ff"}, {"timeoutMs", 600000}, {"intervalMs", 300000}},
                                   stop.get_token());
  });
  // The first look is over once its captures are recorded.
  ASSERT_TRUE(test::wait_until([&] { return last_capture_info().capture_id > before; }, std::chrono::seconds(60)));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  auto reply = waiting.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(ErrorKind::stopped));
  // Far below the pause of five minutes it was in.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
}

}  // namespace
}  // namespace ostrel
